/*
 * Answers questions about the running program's path and about file permissions.
 */
#include "platform/host.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

namespace parlevo::platform {

Result<std::string> ExecutablePath() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Fail("locate executable: " + ec.message());
  return exe.string();
}

// Read-only means no write bit for anyone: 0444 passes, 0644 does not. A missing file or a folder
// gives false.
bool IsReadOnlyFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
}

bool IsExecutableFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // Unlike the mode bits, access answers for the calling user.
  return ::access(path.c_str(), X_OK) == 0;
}

}  // namespace parlevo::platform
