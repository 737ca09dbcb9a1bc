// Placeholder filling: a template's "{Key}" placeholders filled from a
// "__TEMPLATE__[Key]value[Key]value..." message, then its spintax spun.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace parlevo::text {

// WhatsApp's limit on the length of one text, in characters.
inline constexpr size_t kMaxMessageChars = 65536;

// Fills a template from a "__TEMPLATE__[Key]value[Key]value..." message, spins the spintax and
// drops unfilled placeholders. A message without the prefix is returned unchanged. A filled text
// over kMaxMessageChars characters is refused with "message too long: ...". The cost is linear in
// the template and the message.
Result<std::string> RenderTemplate(std::string_view templ, std::string_view message);

// The value of one [Key] of a "__TEMPLATE__..." message, trimmed; "" when the message has no
// prefix or no such key.
std::string TemplateField(std::string_view message, std::string_view key);

}  // namespace parlevo::text
