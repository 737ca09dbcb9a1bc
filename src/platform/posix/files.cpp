/*
 * Deletes a regular file, provided its resolved parent folder lies in or below a given folder.
 */
#include <sys/stat.h>

#include <filesystem>

#include "platform/files.hpp"

namespace parlevo::platform {

Status RemoveFileInside(const std::string& path, const std::string& folder) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path target = fs::path(path).lexically_normal();
  // The file's own folder with its links resolved; the name itself is never followed.
  fs::path real_parent = fs::canonical(target.parent_path(), ec);
  if (ec) return Fail("resolve " + target.parent_path().string() + ": " + ec.message());
  fs::path real_folder = fs::canonical(fs::path(folder), ec);
  if (ec) return Fail("resolve " + folder + ": " + ec.message());
  // Both sides are resolved, so links cannot skew the comparison: /a/b against /a gives "b", /a
  // against itself ".", and /x against /a "../x", which is refused.
  fs::path rel = real_parent.lexically_relative(real_folder);
  if (rel.empty() || *rel.begin() == "..") return Fail(path + " is outside " + folder);
  fs::path real = real_parent / target.filename();
  struct stat st;
  // lstat looks at the name itself, so a symbolic link fails the regular-file test below.
  if (::lstat(real.c_str(), &st) != 0) return Fail("stat " + real.string() + ": not found");
  if (!S_ISREG(st.st_mode)) return Fail(path + " is not a regular file");
  if (!fs::remove(real, ec)) return Fail("remove " + real.string() + ": " + ec.message());
  return Ok();
}

}  // namespace parlevo::platform
