// A mutex that other processes can see by name, held until released: the tray's single-instance
// guard.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "platform/errors.hpp"

namespace parlevo::platform {

// Owns the named mutex while alive; move-only.
// On POSIX an exclusive flock on a file named after the mutex in $XDG_RUNTIME_DIR (else /tmp,
// with the user's ID in the name), so the system releases it when the process dies.
class NamedMutex {
 public:
  // Takes the mutex; ErrAlreadyExists when another owner (in any process) holds it.
  static Result<NamedMutex> Acquire(std::string_view name);

  NamedMutex(NamedMutex&& o) noexcept : handle_(o.handle_) { o.handle_ = -1; }
  NamedMutex& operator=(NamedMutex&& o) noexcept;
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;
  ~NamedMutex() { Release(); }

  void Release();

 private:
  explicit NamedMutex(intptr_t h) : handle_(h) {}
  intptr_t handle_ = -1;  // file descriptor on POSIX, HANDLE on Windows
};

// The file that stands for the mutex on POSIX (exposed for tests).
std::string NamedMutexPath(std::string_view name);

}  // namespace parlevo::platform
