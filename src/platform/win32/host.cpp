/*
 * Answers questions about files on this machine: where the running program lies, and what a path's
 * attributes say. Each call asks Windows afresh and keeps no state.
 */
#include "platform/host.hpp"

#include <windows.h>

#include "platform/win32/wide.hpp"

namespace parlevo::platform {

Result<std::string> ExecutablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return Fail(win32::LastError());
    if (n < buf.size()) {
      buf.resize(n);
      return win32::Narrow(buf);
    }
    buf.resize(buf.size() * 2);  // truncated: long paths beyond MAX_PATH
  }
}

// False also for directories and for paths whose attributes cannot be read.
bool IsReadOnlyFile(const std::string& path) {
  DWORD attrs = ::GetFileAttributesW(win32::Widen(path).c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return false;
  return (attrs & FILE_ATTRIBUTE_READONLY) != 0 && (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// Accepts anything that exists and is not a directory; neither the extension nor the content is
// looked at.
bool IsExecutableFile(const std::string& path) {
  DWORD attrs = ::GetFileAttributesW(win32::Widen(path).c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

}  // namespace parlevo::platform
