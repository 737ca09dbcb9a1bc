// The outstanding-payment statement a reminder carries: one A4 PDF per recipient.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "tally/overdue.hpp"

namespace parlevo::reminder {

struct StatementOptions {
  // Folder of the Noto Sans TrueType fonts (Noto Sans and one per Indian script) used for text
  // outside the built-in font's characters; empty means StatementFontDir().
  std::string font_dir;
  // The statement date; none means today's local date.
  std::optional<tally::Date> today;
  // Compressed page contents; tests read them plain.
  bool compress = true;
  // A UPI payment request for the total: drawn as a QR code beside it, with upi_id under it.
  std::string upi_link;
  std::string upi_id;
};

// Where the program's statement fonts are.
std::string StatementFontDir();

// Writes "Statement_<label>_<YYYYMMDD>_<8 hex digits>.pdf", a file name not used before, into
// folder (created if missing) and returns its path. Names in any script are shaped and drawn with
// an embedded font of that script, never as question marks.
// Errors: "create pdf directory failed: %w", "write statement pdf failed: %w".
// THREAD-SAFETY: calls are independent; each writes a file of its own.
Result<std::string> GenerateStatementPDF(const std::string& folder, std::string_view party_label,
                                         std::string_view mobile, double total,
                                         std::span<const tally::OverdueBill> bills, std::string_view company,
                                         const StatementOptions& options = {});

}  // namespace parlevo::reminder
