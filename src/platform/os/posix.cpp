/*
 * Carries out clock, file and process requests with POSIX calls and reports failures as text, an
 * empty string meaning success. WriteDurable takes one DurableFile through Create, Write and
 * Finish, which share the descriptor in handle_; Write and Finish fail without it. To replace a
 * file so that it survives a power cut, finish the new file, then call MoveOver, then
 * SyncDirectory on the folder.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <utility>

#include "platform/os/os.hpp"

namespace parlevo::platform::os {

CivilTime Civil(int64_t unix_seconds, bool local) {
  time_t tt = static_cast<time_t>(unix_seconds);
  struct tm tm {};
  if (local) localtime_r(&tt, &tm);
  else gmtime_r(&tt, &tm);
  // tm_year counts from 1900 and tm_mon from 0, so 124 and 0 become 2024 and 1.
  return CivilTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_wday,
                   local ? static_cast<long>(tm.tm_gmtoff) : 0};
}

std::string WriteDurable(const std::string& path, std::string_view data, int mode) {
  std::string err;
  {
    DurableFile f;
    // Returns before the unlink below: a file that could not be opened is not ours to delete.
    if (err = f.Create(path, mode, true); !err.empty()) return err;
    err = f.Write(data);
    if (err.empty()) err = f.Finish();
  }
  if (!err.empty()) ::unlink(path.c_str());
  return err;
}

DurableFile::~DurableFile() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

std::string DurableFile::Create(const std::string& path, int mode, bool replace) {
  path_ = path;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (replace ? O_TRUNC : O_EXCL), mode);
  if (fd < 0) return "open " + path + ": " + std::strerror(errno);
  handle_ = fd;
  return "";
}

std::string DurableFile::Write(std::string_view data) {
  if (handle_ < 0) return "write " + path_ + ": not open";
  while (!data.empty()) {
    const ssize_t n = ::write(static_cast<int>(handle_), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return "write " + path_ + ": " + std::strerror(errno);
    }
    // write may accept less than it was offered: if 4 of 10 bytes went out, the next round offers
    // the other 6.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return "";
}

std::string DurableFile::Finish() {
  if (handle_ < 0) return "sync " + path_ + ": not open";
  // Cleared first, so the destructor cannot close a descriptor number that may by then belong to
  // another file.
  const int fd = static_cast<int>(std::exchange(handle_, -1));
  const int sync_err = ::fsync(fd) == 0 ? 0 : errno;
  const int close_err = ::close(fd) == 0 ? 0 : errno;
  if (sync_err != 0 || close_err != 0) return "sync " + path_ + ": " + std::strerror(sync_err != 0 ? sync_err : close_err);
  return "";
}

std::string SyncExisting(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? "" : "sync " + path + ": " + std::strerror(errno);
  const int sync_err = ::fdatasync(fd) == 0 ? 0 : errno;
  ::close(fd);
  if (sync_err != 0) return "sync " + path + ": " + std::strerror(sync_err);
  return "";
}

std::string MoveOver(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) == 0) return "";
  return std::strerror(errno);
}

void SyncDirectory(const std::string& dir) {
  // An empty dir stands for a path without a folder part, hence the current folder.
  int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

int64_t ProcessId() { return ::getpid(); }

}  // namespace parlevo::platform::os
