// Paths as Tally and Windows read them: "\" separators, drive letters and UNC shares, compared
// without regard to case. The same rules apply on every host, so a tally.ini written on Windows
// reads the same in tests on Linux.
#pragma once

#include <string>
#include <string_view>

namespace parlevo::tally {

// Lexical clean by Windows rules: "/" becomes "\", repeated separators and "." elements go, ".."
// removes the element before it (and is dropped at a root), a trailing separator goes except at
// a root. The drive ("C:") or share ("\\host\share") is kept as written.
std::string cleanWindowsPath(std::string_view path);

// The form in which paths are compared: trimmed, one leading "#" dropped (Tally's mark for a
// switched-off line), cleaned, lower-cased. An empty value stays empty.
std::string normalizePath(std::string_view value);

// True for a drive path with a root ("C:\x"), a UNC path ("\\host\share\x") and, on a POSIX
// host, a path from the file-system root.
bool IsAbsolutePath(std::string_view path);

// dir joined with name by this host's separator.
std::string JoinPath(std::string_view dir, std::string_view name);

// The last element of path, split at "\" or "/".
std::string_view BaseName(std::string_view path);

// True when the normalised path lies at or under the normalised folder, element by element:
// "c:\tdl\a.tdl" is under "c:\tdl", "c:\tdl-old\a.tdl" is not.
bool IsUnderFolder(std::string_view path, std::string_view folder);

}  // namespace parlevo::tally
