// Reading Tally's error log, tallyerr.log, for the TDL error that makes TallyPrime crash: a loaded
// TDL that refers to a definition no loaded TDL provides. Nothing here writes the log.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace parlevo::tally {

// One error block of tallyerr.log, as UTF-8 text.
struct TDLError {
  std::string When;      // header text before ", PID:", or the whole header
  int64_t PID = 0;       // 0 when the header has none
  std::string Category;  // first unquoted line after the header
  std::string Symbol;    // last line in single quotes, without them
  std::string Detail;    // last unquoted line after the category; the category when there is none
  std::vector<std::string> Lines;  // every significant line after the header, in order

  // Tally's "Could not find description": TallyPrime then stops with an access violation.
  bool Fatal() const;
};

// Only the end of a larger log is read; the latest blocks are the ones that matter.
inline constexpr size_t kMaxErrLogBytes = 4 << 20;

// The blocks of dir's tallyerr.log, in file order, whether the log is UTF-16LE (current releases)
// or 8-bit text (older ones). A missing log gives no entries and no error.
Result<std::vector<TDLError>> ReadTDLErrors(const std::string& dir);
// The last fatal entry, if any.
std::optional<TDLError> LastFatalTDLError(const std::vector<TDLError>& errors);
// The TDL values of tally.ini in file order, trimmed, without a leading "#"; empty when the file
// cannot be read.
std::vector<std::string> LoadedTDLs(const std::string& ini_path);

// The parsing steps.
std::vector<TDLError> parseTallyErrLog(std::string_view text);
// Lines without a trailing carriage return, trimmed, without empty and "- - -" rule lines.
std::vector<std::string_view> significantLines(std::string_view block);
// When and PID of a header line.
void splitHeader(std::string_view line, std::string* when, int64_t* pid);

}  // namespace parlevo::tally
