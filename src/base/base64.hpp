// Standard base64 (RFC 4648 alphabet, with padding).
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace parlevo::base64 {

std::string Encode(std::string_view data);
// Appends the encoding of data to *out without an intermediate copy (large payloads).
void AppendEncoded(std::string* out, std::string_view data);
// Strict: only the standard alphabet, length a multiple of four, padding only at the end.
Result<std::string> Decode(std::string_view text);

}  // namespace parlevo::base64
