// Checks and derived values of the send endpoints: recipient, file path, default idempotency key.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/quote.hpp"
#include "base/time.hpp"

namespace parlevo::httpapi {

// Accepts exactly twelve ASCII digits after trimming (country code included). Checks run in this
// order: empty, length, digits.
Status validateRecipient(std::string_view recipient);

// Accepts an absolute Windows path (drive letter with a separator, or a UNC path \\host\share)
// everywhere, and an absolute POSIX path on POSIX hosts. The file need not exist.
Status validateFilePath(std::string_view path);
bool IsAbsoluteFilePath(std::string_view path);

// A non-empty key is returned unchanged; with recipient, path and text all empty the key is empty.
// Otherwise 32 hex digits that stay the same for one 15-second window and one version of the file
// (its modification time and size), so a double submission is queued once.
std::string defaultIdemKeyAt(std::string_view key, std::string_view recipient, std::string_view file_path,
                             std::string_view text, TimePoint now);
std::string defaultIdemKey(std::string_view key, std::string_view recipient, std::string_view file_path,
                           std::string_view text);

// Surrounding ASCII white space removed.
std::string_view TrimSpace(std::string_view s);

}  // namespace parlevo::httpapi
