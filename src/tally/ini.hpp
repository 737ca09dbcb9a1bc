// Editing tally.ini so that Tally loads our TDL files (patching) or stops loading them
// (unpatching). Only our lines are added or removed; every other line keeps its bytes, whatever
// its encoding. Each write first copies the old file to "tally.ini.bak", then replaces the file by
// one rename, so a reader sees the old or the new file, never a mix.
//
// THREAD-SAFETY: no state; the service and the installer helper may edit the same file at once,
// each write being whole, and the service's next self-heal round repairs what an overlap lost.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "tally/install.hpp"

namespace parlevo::tally {

// The comment written before the lines of each patch. The dash is U+2014.
inline constexpr std::string_view kMarker = ";; Added by Parlevox installer \u2014 safe to remove";

// Larger files are refused: a real tally.ini is a few kilobytes, and a huge one is damage that
// self-heal should report rather than rewrite every round.
inline constexpr size_t kMaxIniBytes = 4 << 20;

// Adds a "TDL = <path>" line for each of tdl_paths (absolute) not yet listed, drops lines naming
// one of our files at another path, and switches user TDLs on. Returns whether the file changed;
// an unchanged file is not written at all.
Result<bool> PatchIni(const Install* install, const std::vector<std::string>& tdl_paths);
// Removes every TDL line at or under tdl_dir (relative folders are read against the current
// folder); when no TDL line is left, user TDLs are switched off. A missing file is unchanged.
Result<bool> UnpatchIni(const Install* install, std::string_view tdl_dir);

// The TDL files of dir, by name: entries that are not folders, whose names do not begin with "."
// (hidden, such as an old copy kept aside) and end in ".tdl" in any case; each joined to dir.
Result<std::vector<std::string>> listTDLs(const std::string& dir);

// The steps, exposed for the service's diagnostics and for tests.
struct KV {
  std::string_view key;    // trimmed
  std::string_view value;  // trimmed, without the comment
};
// A key-value line: after trimming it does not begin with ";" or "#", and the part before the
// first ";" (the comment) holds "=".
bool splitKV(std::string_view line, KV* out);
// Lines split at line feeds, each without one trailing carriage return; "" gives no lines.
std::vector<std::string_view> splitLines(std::string_view text);
bool isYes(std::string_view value);
// The new text and whether it differs; unchanged input comes back as it was.
std::pair<std::string, bool> applyPatch(std::string_view text, const std::vector<std::string>& tdl_paths);
std::pair<std::string, bool> stripTDLs(std::string_view text, std::string_view folder);
// tally.ini as text: a file saved as UTF-16LE (with its byte-order mark) is edited as UTF-8 and
// written back as UTF-16LE, since bytes added to it in another encoding would break it; any
// other file is edited as the bytes it holds.
std::string iniText(std::string_view bytes);
// text encoded as the file `like` was.
std::string iniBytes(std::string_view text, std::string_view like);
// The file's bytes; "" when it does not exist. A folder, or a file above kMaxIniBytes, fails.
Result<std::string> readIniOrEmpty(const std::string& path);
// Creates missing folders, then writes through a temporary file renamed over path. A file marked
// read-only is not replaced (ErrAccessDenied), as Windows would refuse to.
Status writeAtomic(const std::string& path, std::string_view text);
// Writes content, the file's bytes as last read, to path + ".bak".
Status backupFile(const std::string& path, std::string_view content);
// True for an existing path that is not a folder.
bool fileExists(const std::string& path);

}  // namespace parlevo::tally
