/*
 * Decides who is to be paid and turns an amount into the text of a UPI payment link. PayeeFor
 * picks address and name from the settings, StatementNote words the note, and UPILink joins them
 * with the amount. The address has to pass CheckUPIID beforehand, since neither PayeeFor nor
 * UPILink calls it.
 */
#include "reminder/upi.hpp"

#include <cmath>
#include <cstdio>

#include "base/strings.hpp"
#include "base/utf16.hpp"
#include "reminder/config.hpp"

namespace parlevo::reminder {
namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// RFC 3986 unreserved characters stay; every other byte of the UTF-8 text becomes %XX. Apps differ
// in how they read "+", so a space is always %20.
std::string PercentEncode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (IsAlpha(static_cast<char>(c)) || IsDigit(static_cast<char>(c)) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // c is unsigned, so bytes above 0x7F give an index from 8 to 15 here and not a negative one:
      // 0xE0 becomes %E0.
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// At most n characters (code points) of s, never cutting one in half.
std::string FirstChars(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t count = 0; i < s.size() && count < n; ++count) (void)DecodeRune(s, &i);
  return std::string(s.substr(0, i));
}

}  // namespace

Status CheckUPIID(std::string_view id, std::string_view key) {
  auto refuse = [&] {
    return Fail(std::string(key) + " must look like name@bank (letters, digits, \".\", \"-\" or \"_\" before the @, " +
                "the bank's handle after it), not \"" + std::string(id) + "\"");
  };
  size_t at = id.find('@');
  if (at == std::string_view::npos || id.find('@', at + 1) != std::string_view::npos) return refuse();
  std::string_view name = id.substr(0, at), handle = id.substr(at + 1);
  // Lengths are in bytes. From here on the handle has at least two characters, so handle[0]
  // exists.
  if (name.size() < 2 || name.size() > 256 || handle.size() < 2 || handle.size() > 64) return refuse();
  for (char c : name)
    if (!IsAlpha(c) && !IsDigit(c) && c != '.' && c != '-' && c != '_') return refuse();
  if (!IsAlpha(handle[0])) return refuse();
  for (char c : handle)
    if (!IsAlpha(c) && !IsDigit(c)) return refuse();
  return Ok();
}

std::optional<UPIPayee> PayeeFor(const Config& c, std::string_view company) {
  for (const auto& u : c.UPIByCompany) {
    // An entry with a blank UPI ID is skipped, payee name included, and the company falls through
    // to the business-wide account.
    if (u.Company != company || TrimASCIISpace(u.UPIID).empty()) continue;
    std::string name(TrimASCIISpace(u.PayeeName));
    return UPIPayee{.Address = std::string(TrimASCIISpace(u.UPIID)), .Name = name.empty() ? std::string(company) : name};
  }
  if (TrimASCIISpace(c.UPIID).empty()) return std::nullopt;
  std::string name(TrimASCIISpace(c.UPIPayeeName));
  return UPIPayee{.Address = std::string(TrimASCIISpace(c.UPIID)), .Name = name.empty() ? std::string(company) : name};
}

std::string UPILink(const UPIPayee& payee, double amount, std::string_view note) {
  if (!std::isfinite(amount)) return "";
  // Rounding to whole paise comes before the test for zero: 99.999 gives 10000 and prints as
  // 100.00, while 0.004 gives 0 and no link.
  const double paise = std::round(amount * 100);
  if (paise < 1) return "";
  char am[64];
  std::snprintf(am, sizeof am, "%.2f", paise / 100);
  // The address is a checked UPI ID; its "@" is legal in a query and every app expects it bare.
  std::string pa;
  // PercentEncode would write "@" as %40, so the address goes through it one character at a time.
  for (char c : payee.Address) pa += c == '@' ? std::string("@") : PercentEncode(std::string_view(&c, 1));
  std::string link = "upi://pay?pa=" + pa + "&pn=" + PercentEncode(payee.Name) + "&am=" + am + "&cu=INR";
  // Cut before encoding, so the limit counts characters of the note and no %XX is split.
  std::string tn = FirstChars(TrimASCIISpace(note), 80);
  if (!tn.empty()) link += "&tn=" + PercentEncode(tn);
  return link;
}

std::string StatementNote(std::string_view company, std::string_view statement_date) {
  return std::string(TrimASCIISpace(company)) + " dues, statement of " + std::string(statement_date);
}

}  // namespace parlevo::reminder
