/*
 * Builds a named mutex from an flock on a lock file, held for as long as the descriptor stays
 * open, so the kernel frees it when the process dies.
 */
#include "platform/named_mutex.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/env.hpp"

namespace parlevo::platform {

std::string NamedMutexPath(std::string_view name) {
  std::string file;
  // Separators would point into other folders, so "Global\app" becomes "Global_app".
  for (char c : name) file.push_back((c == '\\' || c == '/') ? '_' : c);
  if (auto run = Getenv("XDG_RUNTIME_DIR"); run && !run->empty() && run->front() == '/')
    return *run + "/parlevox-" + file + ".lock";
  // /tmp is shared by every user: the ID keeps one user's mutex from blocking another's.
  return "/tmp/parlevox-" + std::to_string(::getuid()) + "-" + file + ".lock";
}

Result<NamedMutex> NamedMutex::Acquire(std::string_view name) {
  const std::string path = NamedMutexPath(name);
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    // O_NOFOLLOW yields ELOOP when the path is a symbolic link, which is reported as access
    // denied.
    if (errno == EACCES || errno == EPERM || errno == ELOOP) return Fail(Error(ErrAccessDenied));
    return Fail("named mutex: open " + path + ": " + std::strerror(errno));
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(fd);
    // Someone else holds the mutex; Acquire does not wait for it.
    if (err == EWOULDBLOCK) return Fail(Error(ErrAlreadyExists));
    return Fail("named mutex: lock " + path + ": " + std::strerror(err));
  }
  return NamedMutex(fd);
}

NamedMutex& NamedMutex::operator=(NamedMutex&& o) noexcept {
  if (this != &o) {
    // The mutex held so far is let go before the other is taken over; the self-check above keeps
    // an object from dropping its own.
    Release();
    handle_ = o.handle_;
    o.handle_ = -1;
  }
  return *this;
}

void NamedMutex::Release() {
  // Closing drops the lock, and the file stays behind for the next Acquire.
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
  handle_ = -1;
}

}  // namespace parlevo::platform
