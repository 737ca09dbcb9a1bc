/*
 * Turns a request to load or unload TDL files into an edit of tally.ini. PatchIni and UnpatchIni
 * read the raw bytes, decode them with iniText, and hand the text to applyPatch or stripTDLs,
 * which work on strings alone and report whether anything changed. Only a changed text goes on:
 * iniBytes encodes it as the old bytes were, and BackupThenWrite saves those old bytes before
 * replacing the file. The line views used during an edit point into the decoded text, so that text
 * must outlive them; the results are strings of their own.
 */
#include "tally/ini.hpp"

#include <algorithm>
#include <filesystem>
#include <set>
#include <system_error>

#include "base/file.hpp"
#include "base/quote.hpp"
#include "base/strings.hpp"
#include "base/utf16.hpp"
#include "platform/errors.hpp"
#include "platform/host.hpp"
#include "tally/ini_path.hpp"

namespace parlevo::tally {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kCRLF = "\r\n";

bool KeyIs(const KV& kv, std::string_view want) { return ASCIILower(kv.key) == want; }

// Puts CRLF between lines, not after the last. A text that ended in a line feed still does,
// because splitLines gives it a final empty line; a file with bare line feeds comes out with CRLF
// once it is changed.
std::string JoinLines(const std::vector<std::string_view>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += kCRLF;
    out.append(lines[i]);
  }
  return out;
}

// Windows refuses to replace a file marked read-only; the same holds here on every host.
Status CheckNotReadOnly(const std::string& path) {
  if (!platform::IsReadOnlyFile(path)) return Ok();
  return Fail(Error(platform::ErrAccessDenied, "replace " + path + ": " + std::string(platform::ErrAccessDenied.text)));
}

// Backup and replacement of an existing file. A file marked read-only is refused before the
// backup, so a refusal leaves nothing behind.
Status BackupThenWrite(const std::string& path, std::string_view old_content, std::string_view text,
                       std::string_view backup_prefix, std::string_view write_prefix) {
  // A file that does not exist yet has nothing to back up and goes straight to writeAtomic.
  if (fileExists(path)) {
    if (auto st = CheckNotReadOnly(path); !st)
      return Fail(write_prefix.empty() ? st.error() : Wrap(st.error(), write_prefix));
    if (auto st = backupFile(path, old_content); !st)
      return Fail(backup_prefix.empty() ? st.error() : Wrap(st.error(), backup_prefix));
  }
  if (auto st = writeAtomic(path, text); !st)
    return Fail(write_prefix.empty() ? st.error() : Wrap(st.error(), write_prefix));
  return Ok();
}

}  // namespace

// The views in out point into line, and out is left untouched when the result is false.
bool splitKV(std::string_view line, KV* out) {
  std::string_view t = TrimASCIISpace(line);
  if (t.empty() || t.front() == ';' || t.front() == '#') return false;
  // The comment is cut off before "=" is looked for, so an "=" inside a comment does not make a
  // pair. "TDL = C:\a.tdl ; mine" gives key "TDL" and value "C:\a.tdl"; a further "=" stays in the
  // value.
  std::string_view before = t.substr(0, t.find(';'));
  size_t eq = before.find('=');
  if (eq == std::string_view::npos) return false;
  out->key = TrimASCIISpace(before.substr(0, eq));
  out->value = TrimASCIISpace(before.substr(eq + 1));
  return true;
}

// "a\r\nb\r\n" gives "a", "b" and "", the last standing for the text after the final line feed.
// The views are valid only as long as text is.
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  if (text.empty()) return lines;
  size_t i = 0;
  for (;;) {
    size_t j = text.find('\n', i);
    std::string_view line = text.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  return lines;
}

bool isYes(std::string_view value) {
  std::string v = ASCIILower(TrimASCIISpace(value));
  return v == "1" || v == "y" || v == "yes" || v == "true";
}

// Works in two passes: the first drops outdated lines and notes what is already listed, the second
// appends what is still missing. Running it on its own output with the same paths should find
// nothing to add.
std::pair<std::string, bool> applyPatch(std::string_view text, const std::vector<std::string>& tdl_paths) {
  std::set<std::string> wanted_names, wanted_paths, our_folders;
  for (const std::string& p : tdl_paths) {
    std::string n = normalizePath(p);
    wanted_names.insert(std::string(BaseName(n)));
    // The folder keeps its trailing separator, as does the one dropped_from_ours cuts from a
    // line's path, so the two compare equal.
    our_folders.insert(n.substr(0, n.size() - BaseName(n).size()));
    // Must come last in the loop, since the name and the folder are taken from n before it is
    // moved.
    wanted_paths.insert(std::move(n));
  }
  // A .tdl file in our own folder that we no longer ship (an upgrade removed it) would leave Tally
  // a line naming a missing file.
  auto dropped_from_ours = [&](const std::string& path) {
    std::string_view base = BaseName(path);
    return base.ends_with(".tdl") && !wanted_paths.contains(path) &&
           our_folders.contains(path.substr(0, path.size() - base.size()));
  };

  std::vector<std::string_view> kept;
  std::set<std::string> present;
  bool has_user_tdl = false, user_tdl_on = false, changed = false;
  for (std::string_view line : splitLines(text)) {
    KV kv;
    bool is_kv = splitKV(line, &kv);
    if (is_kv && KeyIs(kv, "tdl")) {
      std::string path = normalizePath(kv.value);
      // With "c:\p\a.tdl" wanted, a line for "d:\old\a.tdl" goes because the name is ours but the
      // place is not, and "c:\p\b.tdl" goes because the folder is ours but the file is not wanted.
      // "d:\other\x.tdl" matches neither test and stays.
      if ((wanted_names.contains(std::string(BaseName(path))) && !wanted_paths.contains(path)) ||
          dropped_from_ours(path)) {
        changed = true;  // an older copy of one of our files at another place, or one we dropped
        continue;
      }
      present.insert(std::move(path));
    } else if (is_kv && KeyIs(kv, "user tdl")) {
      has_user_tdl = true;
      // When the key occurs more than once, the last line decides.
      user_tdl_on = isYes(kv.value);
    }
    kept.push_back(line);
  }

  std::vector<std::string> add;
  // A line that switches user TDLs off is kept, and the new "Yes" line is added after it at the
  // end.
  if (!has_user_tdl || !user_tdl_on) add.push_back("User TDL = Yes");
  // Inserting into present both tests and records the path, so one given twice in tdl_paths is
  // added once.
  for (const std::string& p : tdl_paths)
    if (present.insert(normalizePath(p)).second) add.push_back("TDL = " + p);

  if (add.empty()) return {changed ? JoinLines(kept) : std::string(text), changed};
  std::string out = JoinLines(kept);
  // Ends an unfinished last line first; otherwise the CRLF below would only end that line and
  // leave no blank line before the marker.
  if (!out.empty() && out.back() != '\n') out += kCRLF;
  out.append(kCRLF).append(kMarker).append(kCRLF);
  for (const std::string& line : add) out.append(line).append(kCRLF);
  return {std::move(out), true};
}

std::pair<std::string, bool> stripTDLs(std::string_view text, std::string_view folder) {
  std::vector<std::string_view> kept;
  bool changed = false;
  // Counts the TDL lines that stay, which belong to others. User TDLs are switched off only when
  // there are none, since doing so earlier would stop those files from loading too.
  size_t tdl_left = 0;
  for (std::string_view line : splitLines(text)) {
    KV kv;
    if (splitKV(line, &kv) && KeyIs(kv, "tdl")) {
      if (IsUnderFolder(normalizePath(kv.value), folder)) {
        changed = true;
        continue;
      }
      ++tdl_left;
    }
    kept.push_back(line);
  }
  if (tdl_left == 0) {
    for (std::string_view& line : kept) {
      KV kv;
      if (splitKV(line, &kv) && KeyIs(kv, "user tdl") && ASCIILower(line).find("no") == std::string::npos) {
        line = "User TDL = No";
        changed = true;
      }
    }
  }
  if (!changed) return {std::string(text), false};
  return {JoinLines(kept), true};
}

std::string iniText(std::string_view bytes) {
  if (!bytes.starts_with("\xFF\xFE")) return std::string(bytes);
  return DecodeUTF16LE(bytes.substr(2));
}

// An empty `like`, as for a file that did not exist, leaves text as it is, without a byte-order
// mark.
std::string iniBytes(std::string_view text, std::string_view like) {
  if (!like.starts_with("\xFF\xFE")) return std::string(text);
  return "\xFF\xFE" + EncodeUTF16LE(text);
}

bool fileExists(const std::string& path) {
  std::error_code ec;
  auto st = fs::status(U8Path(path), ec);
  // A path whose status cannot be read counts as not existing.
  return !ec && fs::exists(st) && !fs::is_directory(st);
}

Result<std::string> readIniOrEmpty(const std::string& path) {
  std::error_code ec;
  auto st = fs::status(U8Path(path), ec);
  // Only a missing file may pass as empty. Treating another error that way would let a patch
  // replace a file whose content was never seen.
  if (ec && ec != std::errc::no_such_file_or_directory) return Fail("read " + path + ": " + ec.message());
  if (!fs::exists(st)) return std::string();
  if (fs::is_directory(st)) return Fail("read " + path + ": is a folder, not a file");
  if (fs::is_regular_file(st)) {
    // The size is checked before reading, so an oversized file is never loaded. If the size cannot
    // be had, ReadFile is left to succeed or report the failure.
    auto size = fs::file_size(U8Path(path), ec);
    if (!ec && size > kMaxIniBytes)
      return Fail("read " + path + ": file too large (" + std::to_string(size) + " bytes, at most " +
                  std::to_string(kMaxIniBytes) + ")");
  } else {
    return Fail("read " + path + ": not a regular file");
  }
  return ReadFile(path);
}

Status writeAtomic(const std::string& path, std::string_view text) {
  // BackupThenWrite has already checked an existing file; this covers direct callers.
  RETURN_IF_ERROR(CheckNotReadOnly(path));
  fs::path parent = U8Path(path).parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return Fail("mkdir " + PathText(parent) + ": " + ec.message());
  }
  return WriteFileAtomic(path, text, 0644);
}

Status backupFile(const std::string& path, std::string_view content) {
  return WriteFileAtomic(path + ".bak", content, 0644);
}

Result<std::vector<std::string>> listTDLs(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(U8Path(dir), ec), end;
  if (ec) return Fail("open " + dir + ": " + ec.message());
  for (; it != end; it.increment(ec)) {
    if (ec) return Fail("read " + dir + ": " + ec.message());
    std::string name = PathText(it->path().filename());
    std::error_code type_ec;
    // An entry whose type cannot be read is not taken for a folder, so its name alone decides.
    if (it->is_directory(type_ec) || name.starts_with(".") || !ASCIILower(name).ends_with(".tdl")) continue;
    names.push_back(std::move(name));
  }
  // A failed increment turns the iterator into the end one, which leaves the loop before the check
  // inside it runs. Without this test a partial list would pass as complete.
  if (ec) return Fail("read " + dir + ": " + ec.message());
  // Directory order is unspecified; sorting gives the same list for the same files.
  std::sort(names.begin(), names.end());
  std::vector<std::string> out;
  for (const std::string& n : names) out.push_back(JoinPath(dir, n));
  return out;
}

Result<bool> PatchIni(const Install* install, const std::vector<std::string>& tdl_paths) {
  if (install == nullptr || install->IniPath.empty()) return Fail("tally: empty install");
  for (const std::string& p : tdl_paths)
    if (!IsAbsolutePath(p)) return Fail("tally: TDL path " + Quote(p) + " must be absolute");
  // A missing file reads as "", so patching creates it with the marker and the added lines.
  ASSIGN_OR_RETURN(std::string old, readIniOrEmpty(install->IniPath));
  auto [text, changed] = applyPatch(iniText(old), tdl_paths);
  if (!changed) return false;
  // The backup receives old, the undecoded bytes, so it matches the file exactly even when that
  // was UTF-16LE.
  RETURN_IF_ERROR(BackupThenWrite(install->IniPath, old, iniBytes(text, old), "tally: backup tally.ini",
                                  "tally: write tally.ini"));
  return true;
}

Result<bool> UnpatchIni(const Install* install, std::string_view tdl_dir) {
  if (install == nullptr || install->IniPath.empty()) return Fail("tally: empty install");
  // Unlike patching, this must not create a file.
  if (!fileExists(install->IniPath)) return false;
  std::string dir(tdl_dir);
  if (!IsAbsolutePath(dir)) {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (ec) return Fail("current folder: " + ec.message());
    dir = JoinPath(PathText(cwd), dir);
  }
  // Lower-cased because it is compared with normalized paths from the file.
  std::string folder = ASCIILower(cleanWindowsPath(dir));
  ASSIGN_OR_RETURN(std::string old, readIniOrEmpty(install->IniPath));
  auto [text, changed] = stripTDLs(iniText(old), folder);
  if (!changed) return false;
  // Empty prefixes pass errors on without added context.
  RETURN_IF_ERROR(BackupThenWrite(install->IniPath, old, iniBytes(text, old), "", ""));
  return true;
}

}  // namespace parlevo::tally
