/*
 * Turns a directory's tallyerr.log into error records, finds the last fatal one, and separately
 * lists the TDL values of an ini file. ReadTDLErrors checks the file and its size, ReadLogText
 * decodes it to UTF-8, and parseTallyErrLog cuts the text at the error markers, passing each block
 * through significantLines and its first line through splitHeader. The parsing steps work on views
 * into the decoded text, while the records own copies and so outlive it.
 */
#include "tally/tdl_diag.hpp"

#include <charconv>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "base/file.hpp"
#include "base/strings.hpp"
#include "base/utf16.hpp"
#include "tally/ini.hpp"
#include "tally/ini_path.hpp"

namespace parlevo::tally {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kErrorMarker = "* E R R O R *";

// The dashes on both sides of a marker fall into the blocks around it, and this test is what drops
// them. An empty line passes too.
bool IsRule(std::string_view line) { return line.find_first_not_of("- ") == std::string_view::npos; }

// The log's text as UTF-8: its encoding is read from its first bytes, and of a log larger than
// kMaxErrLogBytes only the end is read, from an even offset so UTF-16 stays aligned.
Result<std::string> ReadLogText(const std::string& path, uintmax_t size) {
  std::ifstream in(U8Path(path), std::ios::binary);
  if (!in) return Fail("open " + path + ": " + std::error_code(errno, std::generic_category()).message());
  std::string head(4, '\0');
  in.read(head.data(), 4);
  // A file shorter than four bytes must not be judged by the zero bytes that padded the buffer.
  head.resize(static_cast<size_t>(in.gcount()));
  TextEncoding enc = SniffEncoding(head);
  // With a limit of 4194304, a size of 4194309 leaves 5, rounded down to 4, so one byte more than
  // the limit is read.
  uintmax_t offset = size > kMaxErrLogBytes ? (size - kMaxErrLogBytes) & ~uintmax_t{1} : 0;
  // Reading a file of under four bytes sets the fail bit, and the seek and read below would then
  // do nothing.
  in.clear();
  in.seekg(static_cast<std::streamoff>(offset));
  std::string bytes(static_cast<size_t>(size - offset), '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (in.bad()) return Fail("read " + path + ": " + std::error_code(errno, std::generic_category()).message());
  // The log may have shrunk since its size was taken; keep only what was read.
  bytes.resize(static_cast<size_t>(in.gcount()));
  std::string_view body = bytes;
  if (offset == 0) body.remove_prefix(ByteOrderMarkSize(body, enc));
  return DecodeAs(body, enc);
}

}  // namespace

bool TDLError::Fatal() const { return ASCIILower(Detail).find("could not find description") != std::string::npos; }

std::vector<std::string_view> significantLines(std::string_view block) {
  std::vector<std::string_view> out;
  for (std::string_view line : splitLines(block)) {
    line = TrimASCIISpace(line);
    if (!line.empty() && !IsRule(line)) out.push_back(line);
  }
  return out;
}

// The outputs start as the whole line and 0 and change only once the number has been read in full,
// so "01-01-2026, PID: abc" stays whole.
void splitHeader(std::string_view line, std::string* when, int64_t* pid) {
  *when = std::string(line);
  *pid = 0;
  size_t at = line.find(", PID:");
  if (at == std::string_view::npos) return;
  std::string_view num = TrimASCIISpace(line.substr(at + 6));
  // from_chars does not accept a leading plus sign.
  if (!num.empty() && num.front() == '+') num.remove_prefix(1);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), n);
  if (num.empty() || ec != std::errc() || end != num.data() + num.size()) return;
  *when = std::string(TrimASCIISpace(line.substr(0, at)));
  *pid = n;
}

std::vector<TDLError> parseTallyErrLog(std::string_view text) {
  std::vector<TDLError> out;
  size_t at = text.find(kErrorMarker);
  while (at != std::string_view::npos) {
    size_t start = at + kErrorMarker.size();
    size_t next = text.find(kErrorMarker, start);
    std::vector<std::string_view> lines =
        significantLines(text.substr(start, next == std::string_view::npos ? std::string_view::npos : next - start));
    // Move on before the empty check, or a block without lines would be looked at forever.
    at = next;
    if (lines.empty()) continue;
    TDLError e;
    splitHeader(lines[0], &e.When, &e.PID);
    for (size_t i = 1; i < lines.size(); ++i) {
      std::string_view l = lines[i];
      e.Lines.emplace_back(l);
      // The length check keeps a lone quote from counting as both ends.
      if (l.size() >= 2 && l.front() == '\'' && l.back() == '\'') e.Symbol = std::string(l.substr(1, l.size() - 2));
      else if (e.Category.empty()) e.Category = std::string(l);
      else e.Detail = std::string(l);
    }
    // Fatal looks only at Detail, so a block with a single message line needs it filled as well.
    if (e.Detail.empty()) e.Detail = e.Category;
    out.push_back(std::move(e));
  }
  return out;
}

Result<std::vector<TDLError>> ReadTDLErrors(const std::string& dir) {
  std::string path = JoinPath(dir, "tallyerr.log");
  std::error_code ec;
  auto st = fs::status(U8Path(path), ec);
  // A missing file also sets ec; it is let through here so that the next line can return an empty
  // list.
  if (ec && ec != std::errc::no_such_file_or_directory) return Fail("read " + path + ": " + ec.message());
  if (!fs::exists(st)) return std::vector<TDLError>{};
  if (!fs::is_regular_file(st)) return Fail("read " + path + ": not a regular file");
  uintmax_t size = fs::file_size(U8Path(path), ec);
  if (ec) return Fail("read " + path + ": " + ec.message());
  ASSIGN_OR_RETURN(std::string text, ReadLogText(path, size));
  return parseTallyErrLog(text);
}

std::optional<TDLError> LastFatalTDLError(const std::vector<TDLError>& errors) {
  for (auto it = errors.rbegin(); it != errors.rend(); ++it)
    if (it->Fatal()) return *it;
  return std::nullopt;
}

std::vector<std::string> LoadedTDLs(const std::string& ini_path) {
  std::vector<std::string> out;
  auto text = readIniOrEmpty(ini_path);
  if (!text) return out;
  // The lines are views into this string, so it has to stay alive through the loop.
  const std::string decoded = iniText(*text);
  for (std::string_view line : splitLines(decoded)) {
    KV kv;
    // The whole key must match, in any letter case, so "User TDL" is not taken.
    if (!splitKV(line, &kv) || ASCIILower(kv.key) != "tdl") continue;
    std::string_view v = kv.value;
    if (!v.empty() && v.front() == '#') v.remove_prefix(1);
    out.emplace_back(TrimASCIISpace(v));
  }
  return out;
}

}  // namespace parlevo::tally
