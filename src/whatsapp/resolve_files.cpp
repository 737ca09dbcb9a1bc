#include "whatsapp/resolve_files.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>

#include "base/file.hpp"
#include "base/strings.hpp"

namespace parlevo::whatsapp {
namespace {

namespace fs = std::filesystem;

size_t lastSeparator(std::string_view path) { return path.find_last_of("\\/"); }

std::string_view baseName(std::string_view path) {
  const size_t sep = lastSeparator(path);
  return sep == std::string_view::npos ? path : path.substr(sep + 1);
}

// The extension with its dot, or empty.
std::string_view extension(std::string_view name) {
  const size_t dot = name.rfind('.');
  const size_t sep = lastSeparator(name);
  if (dot == std::string_view::npos || (sep != std::string_view::npos && dot < sep)) return {};
  return name.substr(dot);
}

// Joins with the separator the path itself uses, so Windows paths keep their backslashes.
std::string join(std::string_view dir, std::string_view name, char sep) {
  if (dir.empty()) return std::string(name);
  std::string out(dir);
  if (out.back() != '\\' && out.back() != '/') out.push_back(sep);
  out.append(name);
  return out;
}

bool isDir(const std::string& path) {
  std::error_code ec;
  return fs::is_directory(U8Path(path), ec);
}

// A page number: one or more ASCII digits, nothing else.
bool isPageNumber(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

void sortFolded(std::vector<std::string>& paths) {
  std::stable_sort(paths.begin(), paths.end(),
                   [](const std::string& a, const std::string& b) { return ASCIILower(a) < ASCIILower(b); });
}

// Files of a directory, full paths as written from dir; unreadable means none.
std::vector<std::string> listing(std::string_view dir, char sep) {
  std::vector<std::string> out;
  std::error_code ec;
  const std::string open_as = dir.empty() ? std::string(".") : std::string(dir);
  for (fs::directory_iterator it(U8Path(open_as), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = PathText(it->path().filename());
    if (name.starts_with('.')) continue;
    std::error_code dec;
    if (it->is_directory(dec)) continue;
    out.push_back(join(dir, name, sep));
  }
  sortFolded(out);
  return out;
}

}  // namespace

std::vector<std::string> resolveFiles(std::string_view raw) {
  const std::string_view path = TrimASCIISpace(raw);
  if (path.empty()) return {};
  const size_t sep_at = lastSeparator(path);
  const char sep = sep_at == std::string_view::npos ? '/' : path[sep_at];
  const std::string given(path);

  if (isDir(given)) {
    auto files = listing(path, sep);
    if (!files.empty()) return files;
  }
  const std::string_view ext = extension(path);
  if (!ext.empty()) {
    const std::string_view stripped = path.substr(0, path.size() - ext.size());
    if (isDir(std::string(stripped))) {
      auto files = listing(stripped, sep);
      if (!files.empty()) return files;
    }
  }

  const std::string_view name = baseName(path);
  const std::string_view dir = sep_at == std::string_view::npos ? std::string_view() : path.substr(0, sep_at + 1);
  if (const size_t pg = name.find(" Pg "); pg != std::string_view::npos) {
    // Only the pages of this document: an export folder also holds other parties' documents,
    // which must never ride along.
    const std::string prefix = ASCIILower(name.substr(0, pg + 4));
    auto files = listing(dir, sep);
    std::erase_if(files, [&](const std::string& f) { return !ASCIILower(baseName(f)).starts_with(prefix); });
    if (files.size() > 1) return files;
  }

  // The pages Tally's export writes for one document "<stem><ext>" are named
  //   "<stem> Pg <n><any ext>"  (letters in any case), or
  //   "<stem>_<n><ext>"         (the given file's own extension, same case),
  // where <n> is the page number and nothing but digits. Anything else that merely starts with
  // the stem ("INV_0002-Gupta.pdf" beside "INV.pdf") is another document, often another party's,
  // and is never sent along.
  const std::string_view name_ext = extension(name);
  const std::string stem(name.substr(0, name.size() - name_ext.size()));
  const std::string pages = ASCIILower(stem + " pg ");
  const std::string numbered = ASCIILower(stem + "_");
  auto numberAfter = [](std::string_view entry, size_t prefix_len) {
    std::string_view rest = entry.substr(prefix_len);
    return isPageNumber(rest.substr(0, rest.size() - extension(rest).size()));
  };
  std::vector<std::string> matched;
  std::error_code ec;
  const std::string open_as = dir.empty() ? std::string(".") : std::string(dir);
  for (fs::directory_iterator it(U8Path(open_as), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string entry = PathText(it->path().filename());
    if (entry.starts_with('.')) continue;
    std::error_code dec;
    if (it->is_directory(dec)) continue;
    const std::string folded = ASCIILower(entry);
    const bool page = folded.starts_with(pages) && numberAfter(entry, pages.size());
    const bool numbered_page =
        folded.starts_with(numbered) && extension(entry) == name_ext && numberAfter(entry, numbered.size());
    if (page || numbered_page) {
      matched.push_back(join(dir, entry, sep));
    }
  }
  if (matched.size() > 1) {
    sortFolded(matched);
    return matched;
  }
  return {given};
}

}  // namespace parlevo::whatsapp
