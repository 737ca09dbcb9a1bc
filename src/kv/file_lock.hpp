// An exclusive lock on a file, held by this process until released.
#pragma once

#include <chrono>
#include <string>

#include "base/error.hpp"

namespace parlevo::kv::internal {

// FileLock holds an exclusive advisory lock (flock) on its own open file description, so a second
// opener fails whether it is another process or another DB of this process. Closing the lock
// file never disturbs SQLite's own locks, which live on the database file.
// THREAD-SAFETY: not shared; owned by one DB.
class FileLock {
 public:
  // Polls until the lock is taken or timeout passes; the error then carries kErrLockTimeout.
  static Result<FileLock> Acquire(const std::string& path, std::chrono::milliseconds timeout, int mode);
  FileLock() = default;
  FileLock(FileLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  FileLock& operator=(FileLock&& o) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock() { Release(); }

  void Release();
  bool held() const { return fd_ >= 0; }

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace parlevo::kv::internal
