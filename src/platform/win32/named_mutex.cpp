/*
 * Claims a name by keeping a mutex object open: its existence is the claim, so nobody waits on it
 * or owns it. Windows drops the name when the last handle closes, also when the process ends.
 */
#ifdef _WIN32
#include <windows.h>

#include "platform/named_mutex.hpp"
#include "platform/win32/wide.hpp"

namespace parlevo::platform {

std::string NamedMutexPath(std::string_view name) { return std::string(name); }

Result<NamedMutex> NamedMutex::Acquire(std::string_view name) {
  HANDLE h = ::CreateMutexW(nullptr, FALSE, win32::Widen(name).c_str());
  DWORD err = ::GetLastError();
  if (h == nullptr) return Fail(win32::ErrorFromCode(err));
  // CreateMutexW succeeds for a taken name too. Its extra handle must be closed, or it would keep
  // the name alive after the holder has gone.
  if (err == ERROR_ALREADY_EXISTS) {
    ::CloseHandle(h);
    return Fail(Error(ErrAlreadyExists));
  }
  return NamedMutex(reinterpret_cast<intptr_t>(h));
}

NamedMutex& NamedMutex::operator=(NamedMutex&& o) noexcept {
  if (this != &o) {
    Release();
    handle_ = o.handle_;
    o.handle_ = -1;
  }
  return *this;
}

void NamedMutex::Release() {
  if (handle_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
  handle_ = -1;
}

}  // namespace parlevo::platform
#endif  // _WIN32
