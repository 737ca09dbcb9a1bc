#include "reminder/format.hpp"

#include <cmath>
#include <cstdio>

#include "base/strings.hpp"
#include "text/spintax.hpp"
#include "reminder/config.hpp"

namespace parlevo::reminder {
namespace {

void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) s.replace(pos, from.size(), to);
}

}  // namespace

std::string formatINR(double amount) {
  // Amounts reach here bounded (tally::kMaxAmount); anything else must still not take the
  // service down, so the text is sized to the number and a value that is not one prints as 0.
  if (!std::isfinite(amount)) amount = 0;
  char buf[400];  // "%.2f" of the largest double is 312 characters
  std::snprintf(buf, sizeof buf, "%.2f", std::fabs(amount));
  std::string s(buf);
  size_t dot = s.find('.');
  if (dot == std::string::npos) return s;
  std::string integer = s.substr(0, dot), decimals = s.substr(dot);
  if (integer.size() <= 3) return s;
  std::string out = integer.substr(integer.size() - 3);
  std::string rest = integer.substr(0, integer.size() - 3);
  while (!rest.empty()) {
    size_t take = std::min<size_t>(2, rest.size());
    out = rest.substr(rest.size() - take) + "," + out;
    rest.resize(rest.size() - take);
  }
  return out + decimals;
}

std::optional<std::string> CleanMobile(std::string_view text) { return tally::IndianMobile(text); }

std::string WithoutUPILines(std::string_view templ) {
  std::string out;
  for (size_t i = 0; i <= templ.size();) {
    size_t nl = templ.find('\n', i);
    std::string_view line = templ.substr(i, nl == std::string_view::npos ? std::string_view::npos : nl - i);
    if (line.find("{UPILink}") == std::string_view::npos) {
      out += line;
      if (nl != std::string_view::npos) out += '\n';
    } else if (nl == std::string_view::npos && !out.empty() && out.back() == '\n') {
      out.pop_back();  // the last line went: no line feed left dangling after the one before
    }
    if (nl == std::string_view::npos) break;
    i = nl + 1;
  }
  return out;
}

namespace {

std::string Fill(std::string_view templ, const tally::PartyOverdue& party, std::string_view upi_link, bool before_due) {
  if (templ.empty()) return "";
  std::string list, due;
  int64_t nearest = 0;
  for (const auto& b : party.Bills) {
    if (!list.empty()) list += '\n';
    list += "\u2022 Inv #" + b.BillRef + " (Date: " + b.BillDate + ") : Rs. " + formatINR(b.Amount);
    list += before_due ? " (Due: " + b.DueDate + ")" : " (Overdue: " + std::to_string(b.OverdueDays) + " days)";
    // The earliest due date is the bill furthest overdue, or the nearest to falling due.
    if (due.empty() || b.OverdueDays > nearest) due = b.DueDate, nearest = b.OverdueDays;
  }
  std::string s = upi_link.empty() ? WithoutUPILines(templ) : std::string(templ);
  ReplaceAll(s, "{PartyName}", party.PartyName);
  ReplaceAll(s, "{TotalAmount}", formatINR(party.TotalOverdue));
  ReplaceAll(s, "{BillCount}", std::to_string(party.Bills.size()));
  ReplaceAll(s, "{BillList}", list);
  ReplaceAll(s, "{CompanyName}", party.CompanyName);
  ReplaceAll(s, "{DueDate}", due);
  ReplaceAll(s, "{UPILink}", upi_link);
  return text::ParseSpintax(s);
}

}  // namespace

std::string FormatMessage(const Config& config, const tally::PartyOverdue& party, std::string_view upi_link) {
  return Fill(config.Template, party, upi_link, false);
}

std::string FormatBeforeDueMessage(const Config& config, const tally::PartyOverdue& party, std::string_view upi_link) {
  return Fill(config.PreDueTemplate, party, upi_link, true);
}

}  // namespace parlevo::reminder
