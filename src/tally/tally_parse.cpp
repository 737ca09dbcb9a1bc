/*
 * Converts between Tally's loosely written text and typed values: dates, signed amounts, credit
 * periods, mobile numbers and XML. The readers trim their input and return an empty optional when
 * it can't be read, except ParseCreditDays, which returns 0. KeptNumber reads only the size of a
 * number; ParseTallyAmount and ParseTallyBalance each add the sign by their own rule, so they are
 * not interchangeable. NormalizeReply prepares a raw reply for an XML parser, while xmlEscape
 * makes text fit to put into XML; both use the same test for allowed characters.
 */
#include "tally/tally_parse.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <vector>

#include "base/strings.hpp"
#include "base/utf16.hpp"

namespace parlevo::tally {
namespace {

using namespace std::chrono;

// Kept in lower case because ReadMonthName compares them with lowered input; their first three
// letters serve as the short names.
constexpr std::array<std::string_view, 12> kMonths = {"january", "february", "march",     "april",   "may",      "june",
                                                      "july",    "august",   "september", "october", "november", "december"};
constexpr std::array<std::string_view, 12> kMon = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A date pattern is a list of fields and separators; each field reads from the front of the text.
struct DateParts {
  int year = 0, month = 0, day = 0;
};

// Takes at most max digits and leaves s and out untouched when there are fewer than min. The
// patterns ask for four at most, so the int can't overflow.
bool ReadDigits(std::string_view& s, size_t min, size_t max, int* out) {
  size_t n = 0;
  while (n < s.size() && n < max && IsDigit(s[n])) ++n;
  if (n < min) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) v = v * 10 + (s[i] - '0');
  *out = v;
  s.remove_prefix(n);
  return true;
}

bool ReadMonthName(std::string_view& s, bool full, int* out) {
  for (size_t m = 0; m < kMonths.size(); ++m) {
    std::string_view name = full ? kMonths[m] : kMonths[m].substr(0, 3);
    if (s.size() < name.size()) continue;
    if (ASCIILower(s.substr(0, name.size())) != name) continue;
    // The field ends where the name ends; a longer word is another pattern's business.
    *out = static_cast<int>(m) + 1;
    s.remove_prefix(name.size());
    return true;
  }
  return false;
}

// The whole text must fit the pattern. Fields read before a mismatch stay in p, so the caller
// needs a fresh DateParts for each pattern.
bool MatchPattern(std::string_view pattern, std::string_view s, DateParts* p) {
  int yy = -1;
  while (!pattern.empty()) {
    auto take = [&](std::string_view tok) {
      if (pattern.starts_with(tok)) {
        pattern.remove_prefix(tok.size());
        return true;
      }
      return false;
    };
    bool ok;
    // Longer tokens are tried before those they begin with: were "YY" tested first, "YYYY" would
    // be read as two short years.
    if (take("YYYY")) ok = ReadDigits(s, 4, 4, &p->year);
    else if (take("YY")) ok = ReadDigits(s, 2, 2, &yy);
    else if (take("Month")) ok = ReadMonthName(s, true, &p->month);
    else if (take("Mon")) ok = ReadMonthName(s, false, &p->month);
    else if (take("MM")) ok = ReadDigits(s, 2, 2, &p->month);
    else if (take("M")) ok = ReadDigits(s, 1, 2, &p->month);
    else if (take("DD")) ok = ReadDigits(s, 2, 2, &p->day);
    else if (take("D")) ok = ReadDigits(s, 1, 2, &p->day);
    else {
      ok = !s.empty() && s.front() == pattern.front();
      if (ok) s.remove_prefix(1);
      pattern.remove_prefix(1);
    }
    if (!ok) return false;
  }
  if (!s.empty()) return false;
  // Two-digit years from 69 up belong to the 1900s: 69 is 1969 and 68 is 2068.
  if (yy >= 0) p->year = yy >= 69 ? 1900 + yy : 2000 + yy;
  return true;
}

// Numeric dates put the day before the month unless the year leads, so 03/04/2025 is 3 April.
constexpr std::array<std::string_view, 17> kDatePatterns = {
    "YYYYMMDD",   "YYYY-MM-DD",   "DD-Mon-YYYY", "D-Mon-YYYY", "DD-Mon-YY", "D-Mon-YY",
    "DD-MM-YYYY", "D-M-YYYY",     "DD/MM/YYYY",  "D/M/YYYY",   "DD-Month-YYYY",
    "D-Month-YYYY", "YYYY/MM/DD", "DD-MM-YY",    "DD/MM/YY",   "D-M-YY",    "D/M/YY"};

// Digits, every "-" and the first "." of s, as a decimal number; none when that is not a number.
// An exponent written right after the digits ("-1.5e3", "1E+05") is read as one: dropping its
// "e" would turn -1e308 into 1308. A value too large for a double is refused.
std::optional<double> KeptNumber(std::string_view s) {
  // Grouping commas, spaces and words fall away here: "1,23,456.50 Dr" becomes "123456.50".
  std::string kept;
  bool dot = false, exponent = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (IsDigit(c) || c == '-') {
      kept += c;
    } else if (c == '.' && !dot && !exponent) {
      dot = true;
      kept += c;
    } else if ((c == 'e' || c == 'E') && !exponent && i > 0 && (IsDigit(s[i - 1]) || s[i - 1] == '.')) {
      size_t j = i + 1;
      if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
      // Without a digit after it, the "e" is an ordinary letter and is dropped like the others.
      if (j < s.size() && IsDigit(s[j])) {
        exponent = true;
        kept += 'e';
        if (s[i + 1] == '-') kept += '-';
        // Steps back by one so that the loop's own increment lands on the first digit of the
        // exponent.
        i = j - 1;
      }
    }
  }
  if (kept.empty() || kept == "-" || kept == ".") return std::nullopt;
  double v = 0;
  auto [ptr, ec] = std::from_chars(kept.data(), kept.data() + kept.size(), v);
  // The whole of kept must be used up, so a minus between digits, as in "5-3", makes the text
  // unreadable instead of giving 5.
  if (ec != std::errc() || ptr != kept.data() + kept.size() || !std::isfinite(v)) return std::nullopt;
  // The sign is dropped on purpose, as the callers work it out from the original text.
  return std::fabs(v);
}

bool IsCredit(const std::string& lower) { return lower.ends_with("cr") || lower.find("credit") != std::string::npos; }

// One UTF-8 sequence at s[i]: its code point and length, or length 0 when the bytes are not UTF-8.
std::pair<char32_t, size_t> DecodeUTF8(std::string_view s, size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return {b, 1};
  size_t n;
  char32_t cp;
  // The lead byte gives the length and the top bits. For the rupee sign, E2 82 B9, cp goes from 2
  // to 0x82 to 0x20B9.
  if (b >= 0xC2 && b <= 0xDF) n = 2, cp = b & 0x1F;
  else if (b >= 0xE0 && b <= 0xEF) n = 3, cp = b & 0x0F;
  else if (b >= 0xF0 && b <= 0xF4) n = 4, cp = b & 0x07;
  else return {0, 0};
  if (i + n > s.size()) return {0, 0};
  for (size_t k = 1; k < n; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return {0, 0};
    cp = (cp << 6) | (c & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
    return {0, 0};
  return {cp, n};
}

bool XMLAllowed(char32_t cp) {
  if (cp == 0x9 || cp == 0xA || cp == 0xD) return true;
  if (cp < 0x20) return false;
  if (cp >= 0xD800 && cp <= 0xDFFF) return false;
  return cp != 0xFFFE && cp != 0xFFFF && cp <= 0x10FFFF;
}

// The value of the character reference starting at s[i] ("&#4;", "&#x1F;") and its length.
std::optional<std::pair<uint32_t, size_t>> CharRef(std::string_view s, size_t i) {
  // The shortest reference, "&#4;", takes four characters, so the index i + 3 must exist.
  if (i + 3 >= s.size() || s[i + 1] != '#') return std::nullopt;
  size_t j = i + 2;
  int base = 10;
  if (s[j] == 'x' || s[j] == 'X') base = 16, ++j;
  size_t start = j;
  uint32_t v = 0;
  // Eight digits, decimal or hexadecimal, still fit in 32 bits. A longer run finds no ";" at this
  // point and is not taken as a reference.
  while (j < s.size() && j - start < 8) {
    char c = s[j];
    int d;
    if (IsDigit(c)) d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else break;
    v = v * base + d;
    ++j;
  }
  if (j == start || j >= s.size() || s[j] != ';') return std::nullopt;
  // The length covers everything from "&" to ";": "&#x1F;" gives the value 31 and the length 6.
  return std::make_pair(v, j + 1 - i);
}

}  // namespace

std::optional<Date> ParseTallyDate(std::string_view text) {
  std::string_view s = TrimASCIISpace(text);
  if (s.empty()) return std::nullopt;
  // Drops a time after the date, as in "15-Jun-2025 10:30". A date written with spaces inside is
  // cut to its first part and not recognised.
  if (size_t sp = s.find(' '); sp != std::string_view::npos) s = s.substr(0, sp);
  for (std::string_view pattern : kDatePatterns) {
    DateParts p;
    if (!MatchPattern(pattern, s, &p)) continue;
    Date d{year(p.year), month(static_cast<unsigned>(p.month)), day(static_cast<unsigned>(p.day))};
    // A match in form may still be no real date, such as 31-Feb-2025; the remaining patterns are
    // then tried.
    if (d.ok()) return d;
  }
  return std::nullopt;
}

// Positive unless marked as credit, since a minus sign carries no meaning here: "-500" gives 500
// and "500 Cr" gives -500.
std::optional<double> ParseTallyAmount(std::string_view text) {
  std::string_view s = TrimASCIISpace(text);
  if (s.empty()) return std::nullopt;
  std::string lower = ASCIILower(s);
  bool credit = IsCredit(lower);
  // "rs." must come before "rs": otherwise the dot of "Rs.500" would stay behind as a decimal
  // point and give 0.5.
  for (std::string_view prefix : {std::string_view("\u20B9"), std::string_view("rs."), std::string_view("rs"),
                                  std::string_view("inr")}) {
    if (lower.starts_with(prefix)) {
      s = TrimASCIISpace(s.substr(prefix.size()));
      break;
    }
  }
  auto v = KeptNumber(s);
  if (!v) return std::nullopt;
  return credit ? -*v : *v;
}

// Positive means the party owes. "-4000" and "4000 Dr" both give 4000, a bare "4000" is a credit
// and gives -4000, and a credit marker outweighs a minus sign.
std::optional<double> ParseTallyBalance(std::string_view text) {
  std::string_view s = TrimASCIISpace(text);
  if (s.empty()) return std::nullopt;
  std::string lower = ASCIILower(s);
  bool credit = IsCredit(lower);
  bool debit = s.find('-') != std::string_view::npos || lower.ends_with("dr") || lower.find("debit") != std::string::npos;
  auto v = KeptNumber(s);
  if (!v) return std::nullopt;
  if (credit) return -*v;
  return debit ? *v : -*v;
}

// Counts a month as 30 days: "2 Months" is 60 and "Month" alone is 30. Otherwise the first number
// in the text is taken, so a typed date such as "31-Mar-2018" would read as 31; callers need to
// recognise dates beforehand.
int64_t ParseCreditDays(std::string_view text) {
  std::string_view s = TrimASCIISpace(text);
  if (s.empty()) return 0;
  constexpr int64_t kMaxDays = 1000000;  // beyond any credit period; keeps the arithmetic safe
  auto read = [&](size_t i) {
    int64_t v = 0;
    while (i < s.size() && IsDigit(s[i])) v = std::min(kMaxDays, v * 10 + (s[i++] - '0'));
    return v;
  };
  if (ASCIILower(s).find("month") != std::string::npos) {
    size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    int64_t n = (i < s.size() && IsDigit(s[i])) ? read(i) : 0;
    return n > 0 ? n * 30 : 30;
  }
  for (size_t i = 0; i < s.size(); ++i) {
    if (IsDigit(s[i])) return read(i);
  }
  return 0;
}

namespace {

// Accepts ten digits, alone or after 0 or 91, and returns them with 91 in front. The groups
// remember how the digits were spaced, which helps to tell landlines from mobiles.
std::optional<std::string> OneIndianMobile(std::string_view text) {
  std::vector<std::string> groups;
  std::string digits;
  bool in_group = false;
  for (char c : text) {
    if (IsDigit(c)) {
      if (!in_group) groups.emplace_back();
      groups.back() += c;
      digits += c;
      in_group = true;
    } else {
      in_group = false;
    }
  }
  size_t prefix = 0;
  if (digits.size() == 11 && digits[0] == '0') prefix = 1;
  else if (digits.size() == 12 && digits.starts_with("91")) prefix = 2;
  else if (digits.size() != 10) return std::nullopt;
  std::string_view number = std::string_view(digits).substr(prefix);
  if (number[0] < '6') return std::nullopt;
  // Drop the prefix from the front groups, then look at how the rest is grouped.
  size_t g = 0;
  // The prefix may fill a group, as in "+91 98765 43210", or only begin one, as in "09876543210";
  // emptied groups are skipped.
  for (size_t left = prefix; left > 0 && g < groups.size();) {
    size_t take = std::min(left, groups[g].size());
    groups[g].erase(0, take);
    left -= take;
    if (groups[g].empty()) ++g;
  }
  // After a prefix, a front group of two to four digits is taken for an area code. "080 12345678"
  // leaves "80" and "12345678" and is refused, though 8 could begin a mobile, while "0 98765
  // 43210" leaves a front group of five and passes.
  if (prefix > 0 && groups.size() - g > 1 && groups[g].size() >= 2 && groups[g].size() <= 4) return std::nullopt;
  return "91" + std::string(number);
}

}  // namespace

std::optional<std::string> IndianMobile(std::string_view text) {
  std::string_view s = TrimASCIISpace(text);
  if (s.empty()) return std::nullopt;
  // Several numbers in one field: the first piece that is a mobile, separator by separator.
  for (std::string_view sep : {"/", ",", ";", "|", "\n"}) {
    if (s.find(sep) == std::string_view::npos) continue;
    for (size_t start = 0;;) {
      size_t end = s.find(sep, start);
      // The recursion lets a piece be split again by the other separators. It ends because a piece
      // no longer contains the one it was cut at.
      if (auto got = IndianMobile(s.substr(start, end == std::string_view::npos ? end : end - start))) return got;
      if (end == std::string_view::npos) break;
      start = end + sep.size();
    }
  }
  // Also reached when no piece was a mobile by itself, so a number broken by a separator,
  // "98765/43210", is still read as one.
  return OneIndianMobile(s);
}

std::string xmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    auto [cp, n] = DecodeUTF8(text, i);
    if (n == 0) {
      // Each undecodable byte becomes one replacement character. Moving on by a single byte keeps
      // any valid text that follows.
      AppendRune(out, 0xFFFD);
      ++i;
      continue;
    }
    switch (cp) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      // Written as references because an XML parser turns a plain tab or line break in an
      // attribute into a space, and a plain carriage return into a line feed.
      case '\t': out += "&#x9;"; break;
      case '\n': out += "&#xA;"; break;
      case '\r': out += "&#xD;"; break;
      default:
        if (XMLAllowed(cp)) out.append(text.substr(i, n));
        else AppendRune(out, 0xFFFD);
    }
    i += n;
  }
  return out;
}

// Needs a valid month, as it indexes kMon. The names come from that table, so the output doesn't
// depend on the locale.
std::string FormatTallyDate(Date d) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02u-%s-%04d", static_cast<unsigned>(d.day()),
                kMon[static_cast<unsigned>(d.month()) - 1].data(), static_cast<int>(d.year()));
  return buf;
}

void NormalizeReply(std::string& body) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(body[i]); };
  // Byte-order marks are tested before the guess by zero bytes, which relies on a reply in UTF-16
  // starting with an ASCII character such as "<".
  if (body.size() >= 2 && byte(0) == 0xFF && byte(1) == 0xFE) {
    body = DecodeUTF16LE(std::string_view(body).substr(2));
  } else if (body.size() >= 2 && byte(0) == 0xFE && byte(1) == 0xFF) {
    body = DecodeUTF16BE(std::string_view(body).substr(2));
  } else if (body.size() >= 2 && byte(0) != 0 && byte(1) == 0) {
    body = DecodeUTF16LE(body);  // "<\0E\0..." without a byte-order mark
  } else if (body.size() >= 2 && byte(0) == 0 && byte(1) != 0) {
    body = DecodeUTF16BE(body);
  } else if (body.size() >= 3 && byte(0) == 0xEF && byte(1) == 0xBB && byte(2) == 0xBF) {
    body.erase(0, 3);
  }
  // One pass, compacting in place: what is dropped is never longer than what is read.
  size_t w = 0;
  for (size_t r = 0; r < body.size();) {
    unsigned char c = byte(r);
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') {
      ++r;
      continue;
    }
    if (c == '&') {
      // A reference to a forbidden character is dropped whole, so "&#4; Primary" becomes "
      // Primary", while "&#10;" is allowed and stays as written.
      if (auto ref = CharRef(body, r); ref && !XMLAllowed(ref->first)) {
        r += ref->second;
        continue;
      }
    }
    body[w++] = body[r++];
  }
  body.resize(w);
}

}  // namespace parlevo::tally
