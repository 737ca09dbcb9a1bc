#include "kv/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "kv/kv.hpp"

namespace parlevo::kv::internal {

FileLock& FileLock::operator=(FileLock&& o) noexcept {
  if (this != &o) {
    Release();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

void FileLock::Release() {
  if (fd_ < 0) return;
  flock(fd_, LOCK_UN);
  close(fd_);
  fd_ = -1;
}

Result<FileLock> FileLock::Acquire(const std::string& path, std::chrono::milliseconds timeout, int mode) {
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return Fail("kv: open " + path + ": " + std::strerror(errno));
  FileLock lock(fd);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  auto pause = std::chrono::milliseconds(5);
  for (;;) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return lock;
    if (errno != EWOULDBLOCK && errno != EINTR) return Fail("kv: lock " + path + ": " + std::strerror(errno));
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return Fail(Error(kErrLockTimeout));
    // Another process holds the file; it is polled because flock has no timed wait.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

}  // namespace parlevo::kv::internal
