// Exclusive locks on a file between processes: the outbox's guard against a second service on
// the same data folder.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.hpp"

namespace parlevo::platform {

// An open lock file. The lock belongs to this open file, so a second opener fails whether it is
// another process or another part of this one; closing the file releases it.
// THREAD-SAFETY: not shared.
class LockFile {
 public:
  // Opens path, creating it with mode (POSIX permission bits; Windows files take their folder's
  // rights).
  static Result<LockFile> Open(const std::string& path, int mode);
  LockFile() = default;
  LockFile(LockFile&& o) noexcept : handle_(o.handle_) { o.handle_ = kNone; }
  LockFile& operator=(LockFile&& o) noexcept {
    if (this != &o) {
      Close();
      handle_ = o.handle_;
      o.handle_ = kNone;
    }
    return *this;
  }
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;
  ~LockFile() { Close(); }

  // One attempt at the exclusive lock: true when taken, false when another holder has it.
  Result<bool> TryLock();
  void Close();
  bool open() const { return handle_ != kNone; }

 private:
  static constexpr intptr_t kNone = -1;
  explicit LockFile(intptr_t h) : handle_(h) {}
  intptr_t handle_ = kNone;  // a descriptor on POSIX, a HANDLE on Windows
};

// Creates path with mode when it does not exist; an existing file is left as it is.
Status CreateFileIfMissing(const std::string& path, int mode);

}  // namespace parlevo::platform
