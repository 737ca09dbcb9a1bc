/*
 * Implements the host helpers on the Win32 API. Text arrives as UTF-8 and is widened for the
 * wide-character calls, while time zone changes go through the C library's environment so that
 * _tzset sees them.
 */
#include <windows.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "platform/testing/host.hpp"

namespace parlevo::platform::testing {
namespace {

std::wstring Widen(const std::string& s) {
  // A length of -1 makes the count include the terminator, which the resize below drops: "TZ"
  // gives n = 3 and a final size of 2.
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, w.data(), n);
  w.resize(w.empty() ? 0 : w.size() - 1);
  return w;
}

}  // namespace

void SetEnv(const char* name, const std::optional<std::string>& value) {
  // _putenv_s keeps the C library's copy (getenv) and the process block (child programs) in step;
  // an empty value removes the variable, so an empty but set value goes to the process block only.
  ::_putenv_s(name, value ? value->c_str() : "");
  if (value && value->empty()) ::SetEnvironmentVariableW(Widen(name).c_str(), L"");
}

void SetTimeZone(const std::string& tz) {
  SetEnv("TZ", tz);
  ::_tzset();
}

bool ProcessRunning(int pid) {
  HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (h == nullptr) return false;
  // A process handle is signalled once the process ends, so a zero-length wait that times out
  // means it still runs.
  const bool running = ::WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
  ::CloseHandle(h);
  return running;
}

std::string MakeDirectoryLink(const std::string& target, const std::string& link) {
  if (::CreateSymbolicLinkW(Widen(link).c_str(), Widen(target).c_str(),
                            SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE))
    return "";
  return "CreateSymbolicLink failed with Windows error " + std::to_string(::GetLastError());
}

void RemoveRegistryStandIn(const std::string& key) {
  // An empty key names no sub-key, so it is skipped rather than aimed at HKEY_CURRENT_USER itself.
  if (!key.empty()) ::RegDeleteTreeW(HKEY_CURRENT_USER, Widen(key).c_str());
}

void MakeUnwritableRegistryStandIn(const std::string& key) {
  HKEY h = nullptr;
  // Only the key's existence is wanted, so the handle is closed at once; a failure is not
  // reported.
  if (::RegCreateKeyExW(HKEY_CURRENT_USER, Widen(key).c_str(), 0, nullptr, REG_OPTION_VOLATILE, KEY_WRITE, nullptr, &h,
                        nullptr) == ERROR_SUCCESS)
    ::RegCloseKey(h);
}

bool UnderWine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  // Wine's ntdll exports this function and Windows' own does not.
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace parlevo::platform::testing
