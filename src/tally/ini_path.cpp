/*
 * Works on paths as text, following Windows rules. cleanWindowsPath splits a path into its volume
 * and its elements and rebuilds it from them; normalizePath adds trimming and lower-casing to give
 * a key for comparison. IsUnderFolder only compares characters, so both its arguments must have
 * been through normalizePath first. JoinPath and the last test in IsAbsolutePath use
 * std::filesystem and so follow the host's rules.
 */
#include "tally/ini_path.hpp"

#include <filesystem>
#include <vector>

#include "base/file.hpp"
#include "base/strings.hpp"

namespace parlevo::tally {
namespace {

bool IsSep(char c) { return c == '\\' || c == '/'; }
bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Length of the drive ("C:") or UNC share ("\\host\share") at the start of s, which uses "\" only.
size_t VolumeLength(std::string_view s) {
  if (s.size() >= 2 && IsLetter(s[0]) && s[1] == ':') return 2;
  if (s.size() >= 3 && s[0] == '\\' && s[1] == '\\' && s[2] != '\\') {
    size_t host_end = s.find('\\', 2);
    // A host without a share is no volume: "\\host" gives 0, and its leading separators then
    // collapse, so it cleans to "\host".
    if (host_end == std::string_view::npos || host_end + 1 >= s.size() || s[host_end + 1] == '\\') return 0;
    size_t share_end = s.find('\\', host_end + 1);
    return share_end == std::string_view::npos ? s.size() : share_end;
  }
  return 0;
}

}  // namespace

std::string cleanWindowsPath(std::string_view path) {
  std::string s(path);
  for (char& c : s)
    if (c == '/') c = '\\';
  size_t vol = VolumeLength(s);
  std::string_view rest = std::string_view(s).substr(vol);
  bool rooted = !rest.empty() && rest.front() == '\\';
  // The elements are views into s, so s must stay unchanged until out has been built.
  std::vector<std::string_view> elems;
  size_t i = 0;
  while (i <= rest.size()) {
    size_t j = rest.find('\\', i);
    if (j == std::string_view::npos) j = rest.size();
    std::string_view e = rest.substr(i, j - i);
    if (e.empty() || e == ".") {
      // nothing
    } else if (e == "..") {
      // A leading ".." in a relative path has nothing to remove and is kept, so "..\..\a" stays
      // whole, while "C:\..\x" becomes "C:\x".
      if (!elems.empty() && elems.back() != "..") elems.pop_back();
      else if (!rooted) elems.push_back(e);
    } else {
      elems.push_back(e);
    }
    i = j + 1;
  }
  std::string out(s, 0, vol);
  if (rooted) out.push_back('\\');
  for (size_t k = 0; k < elems.size(); ++k) {
    if (k) out += '\\';
    out.append(elems[k]);
  }
  if (out.empty()) out.push_back('.');
  return out;
}

std::string normalizePath(std::string_view value) {
  std::string_view v = TrimASCIISpace(value);
  if (!v.empty() && v.front() == '#') v = TrimASCIISpace(v.substr(1));
  // Returns before cleaning, which would turn an empty path into ".".
  if (v.empty()) return {};
  return ASCIILower(cleanWindowsPath(v));
}

bool IsAbsolutePath(std::string_view p) {
  if (p.size() >= 3 && IsLetter(p[0]) && p[1] == ':' && IsSep(p[2])) return true;
  if (p.size() >= 3 && IsSep(p[0]) && IsSep(p[1]) && !IsSep(p[2])) return true;
  return U8Path(p).is_absolute();
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  return PathText(U8Path(dir) / U8Path(name));
}

std::string_view BaseName(std::string_view path) {
  size_t k = path.find_last_of("\\/");
  return k == std::string_view::npos ? path : path.substr(k + 1);
}

bool IsUnderFolder(std::string_view path, std::string_view folder) {
  if (folder.empty() || !path.starts_with(folder)) return false;
  // A normalised folder ends in "\" only at a root such as "c:\", where the prefix already stops
  // at an element boundary.
  if (path.size() == folder.size() || folder.back() == '\\') return true;
  return path[folder.size()] == '\\';
}

}  // namespace parlevo::tally
