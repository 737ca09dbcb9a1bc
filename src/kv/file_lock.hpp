// An exclusive lock on a file, held by this process until released.
#pragma once

#include <chrono>
#include <string>

#include "base/error.hpp"
#include "platform/lock_file.hpp"

namespace parlevo::kv::internal {

// FileLock holds an exclusive lock on its own open file, so a second opener fails whether it is
// another process or another DB of this process. Closing the lock file never disturbs SQLite's
// own locks, which live on the database file.
// THREAD-SAFETY: not shared; owned by one DB.
class FileLock {
 public:
  // Polls until the lock is taken or timeout passes; the error then carries kErrLockTimeout.
  static Result<FileLock> Acquire(const std::string& path, std::chrono::milliseconds timeout, int mode);
  FileLock() = default;
  FileLock(FileLock&&) noexcept = default;
  FileLock& operator=(FileLock&&) noexcept = default;

  void Release() { file_.Close(); }
  bool held() const { return file_.open(); }

 private:
  explicit FileLock(platform::LockFile f) : file_(std::move(f)) {}
  platform::LockFile file_;
};

}  // namespace parlevo::kv::internal
