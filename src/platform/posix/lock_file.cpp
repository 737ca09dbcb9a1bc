/*
 * Wraps an flock on an opened file, so that processes can exclude one another without waiting.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/lock_file.hpp"

namespace parlevo::platform {

Result<LockFile> LockFile::Open(const std::string& path, int mode) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return Fail("open " + path + ": " + std::strerror(errno));
  return LockFile(fd);
}

// False means the lock is held through another open of the file, even one in this process; errors
// are kept apart from that.
Result<bool> LockFile::TryLock() {
  for (;;) {
    if (::flock(static_cast<int>(handle_), LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return false;
    return Fail(std::strerror(errno));
  }
}

void LockFile::Close() {
  if (handle_ == kNone) return;
  ::flock(static_cast<int>(handle_), LOCK_UN);
  ::close(static_cast<int>(handle_));
  // Makes a second Close do nothing.
  handle_ = kNone;
}

// Existing content survives, as nothing is truncated, and mode matters just for a new file.
Status CreateFileIfMissing(const std::string& path, int mode) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return Fail("open " + path + ": " + std::strerror(errno));
  ::close(fd);
  return Ok();
}

}  // namespace parlevo::platform
