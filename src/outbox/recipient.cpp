/*
 * Reduces typed phone numbers to bare digits and adds a plus for display; text containing an at
 * sign is treated as an address and only trimmed.
 */
#include "outbox/recipient.hpp"

#include "base/unicode.hpp"

namespace parlevo::outbox {

std::string NormalizeRecipient(std::string_view recipient) {
  if (recipient.find('@') != std::string_view::npos) return std::string(TrimSpace(recipient));
  std::string digits;
  for (char c : recipient)
    if (c >= '0' && c <= '9') digits += c;
  if (digits.empty()) return digits;
  if (digits.starts_with("00")) digits.erase(0, 2);
  if (digits.size() == 11 && digits[0] == '0') digits.erase(0, 1);
  // Runs after the trunk 0 is gone: 098765 43210 has 11 digits, drops to 10, then becomes
  // 919876543210.
  if (digits.size() == 10) digits.insert(0, "91");
  return digits;
}

std::string DisplayRecipient(std::string_view recipient) {
  if (recipient.empty()) return {};
  std::string_view user = recipient.substr(0, recipient.find('@'));
  if (user.starts_with('+')) return std::string(user);
  std::string out = "+";
  out += user;
  return out;
}

}  // namespace parlevo::outbox
