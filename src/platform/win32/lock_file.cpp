// LockFileEx on the first byte; the handle shares reading and writing so that a second opener
// gets as far as the lock attempt and reports the lock, not a sharing violation.
#ifdef _WIN32
#include <windows.h>

#include "platform/lock_file.hpp"
#include "platform/win32/wide.hpp"

namespace parlevo::platform {
namespace {

HANDLE OpenShared(const std::string& path) {
  return ::CreateFileW(win32::Widen(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

Result<LockFile> LockFile::Open(const std::string& path, int) {
  HANDLE h = OpenShared(path);
  if (h == INVALID_HANDLE_VALUE) return Fail(Wrap(win32::LastError(), "open " + path));
  return LockFile(reinterpret_cast<intptr_t>(h));
}

Result<bool> LockFile::TryLock() {
  OVERLAPPED at{};
  if (::LockFileEx(reinterpret_cast<HANDLE>(handle_), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                   &at))
    return true;
  DWORD code = ::GetLastError();
  if (code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING) return false;
  return Fail(win32::ErrorFromCode(code));
}

void LockFile::Close() {
  if (handle_ == kNone) return;
  HANDLE h = reinterpret_cast<HANDLE>(handle_);
  OVERLAPPED at{};
  ::UnlockFileEx(h, 0, 1, 0, &at);
  ::CloseHandle(h);
  handle_ = kNone;
}

Status CreateFileIfMissing(const std::string& path, int) {
  HANDLE h = OpenShared(path);
  if (h == INVALID_HANDLE_VALUE) return Fail(Wrap(win32::LastError(), "open " + path));
  ::CloseHandle(h);
  return Ok();
}

}  // namespace parlevo::platform
#endif  // _WIN32
