#include "text/placeholders.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <map>

#include "base/strings.hpp"
#include "text/spintax.hpp"

namespace parlevo::text {
namespace {

constexpr std::string_view kTemplatePrefix = "__TEMPLATE__";

const RE2& Compile(const char* pattern) {
  RE2::Options opt;
  opt.set_encoding(RE2::Options::EncodingLatin1);  // ASCII delimiters: byte matching equals char matching
  opt.set_log_errors(false);
  return *new RE2(pattern, opt);
}

const RE2& FieldPattern() {
  static const RE2& re = Compile(R"(\[([^\]]+)\]([^\[]*))");
  return re;
}

const RE2& BraceGroupPattern() {
  static const RE2& re = Compile(R"(\{[^}]+\})");
  return re;
}

using Values = std::map<std::string, std::string, std::less<>>;

// A filled text longer than this many bytes cannot be within the character limit (UTF-8 takes
// at most four bytes a character), so filling stops there instead of growing without end.
constexpr size_t kMaxFilledBytes = kMaxMessageChars * 4;

Error TooLong() {
  return Error("message too long: the filled template is over WhatsApp's limit of " +
               std::to_string(kMaxMessageChars) + " characters");
}

size_t CountChars(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// Fills "{key}" placeholders in one pass over the template, so a value that itself contains a
// placeholder is inserted literally and never re-expanded. Each "{" looks up the text up to the
// next "}" once, which keeps the cost linear in the template and the values.
Result<std::string> FillPlaceholders(std::string_view templ, const Values& values) {
  std::string out;
  out.reserve(std::min(templ.size(), kMaxFilledBytes));
  size_t close = templ.find('}');  // the first "}" not before i
  for (size_t i = 0; i < templ.size();) {
    if (templ[i] == '{') {
      if (close != std::string_view::npos && close <= i) close = templ.find('}', i + 1);
      if (close == std::string_view::npos) {
        out.append(templ.substr(i));  // no "}" follows: nothing more to fill
        break;
      }
      if (auto it = values.find(templ.substr(i + 1, close - i - 1)); it != values.end()) {
        out.append(it->second);
        i = close + 1;
        if (out.size() > kMaxFilledBytes) return Fail(TooLong());
        continue;
      }
    }
    out.push_back(templ[i++]);
    if (out.size() > kMaxFilledBytes) return Fail(TooLong());
  }
  if (out.size() > kMaxFilledBytes) return Fail(TooLong());
  return out;
}

}  // namespace

std::string TemplateField(std::string_view message, std::string_view want) {
  if (!message.starts_with(kTemplatePrefix)) return "";
  std::string_view data = message.substr(kTemplatePrefix.size());
  re2::StringPiece input(data.data(), data.size());
  re2::StringPiece key, value;
  std::string found;
  // The last one wins, as when the template is filled.
  while (RE2::FindAndConsume(&input, FieldPattern(), &key, &value))
    if (std::string_view(key.data(), key.size()) == want) found = TrimASCIISpace(std::string_view(value.data(), value.size()));
  return found;
}

Result<std::string> RenderTemplate(std::string_view templ, std::string_view message) {
  if (!message.starts_with(kTemplatePrefix)) return std::string(message);
  std::string_view data = message.substr(kTemplatePrefix.size());

  Values values;
  re2::StringPiece input(data.data(), data.size());
  re2::StringPiece key, value;
  while (RE2::FindAndConsume(&input, FieldPattern(), &key, &value))
    values[std::string(key.data(), key.size())] = std::string(value.data(), value.size());

  if (auto it = values.find("Narration"); it != values.end()) {
    std::string_view n = TrimASCIISpace(it->second);
    it->second = n.empty() ? std::string() : "Narration: " + std::string(n) + ". ";
  }

  ASSIGN_OR_RETURN(std::string filled, FillPlaceholders(templ, values));
  std::string out = ParseSpintax(filled);
  RE2::GlobalReplace(&out, BraceGroupPattern(), "");
  if (CountChars(out) > kMaxMessageChars) return Fail(TooLong());
  return out;
}

}  // namespace parlevo::text
