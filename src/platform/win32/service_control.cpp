#ifdef _WIN32
#include <windows.h>
// Our StartService, not the Win32 macro of the same name.
#undef StartService
#include <tlhelp32.h>

#include "platform/service_control.hpp"
#include "platform/win32/wide.hpp"

namespace parlevo::platform {
namespace {

struct ScHandle {
  SC_HANDLE h = nullptr;
  ~ScHandle() {
    if (h != nullptr) ::CloseServiceHandle(h);
  }
};

}  // namespace

// Started by the Service Control Manager: our parent is services.exe, which starts nothing else.
// (The session number says nothing on every host: Wine runs services in session 1.)
Result<bool> IsWindowsService() {
  HANDLE snap = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return Fail(win32::LastError());
  PROCESSENTRY32W e{.dwSize = sizeof(PROCESSENTRY32W)};
  DWORD self = ::GetCurrentProcessId(), parent = 0;
  std::wstring parent_name;
  for (BOOL ok = ::Process32FirstW(snap, &e); ok; ok = ::Process32NextW(snap, &e))
    if (e.th32ProcessID == self) parent = e.th32ParentProcessID;
  for (BOOL ok = ::Process32FirstW(snap, &e); ok; ok = ::Process32NextW(snap, &e))
    if (e.th32ProcessID == parent) parent_name = e.szExeFile;
  ::CloseHandle(snap);
  return ::_wcsicmp(parent_name.c_str(), L"services.exe") == 0;
}

std::string SystemdUnitName(std::string_view service) { return std::string(service); }

Status StartService(const Context&, std::string_view name) {
  ScHandle scm{::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT)};
  if (scm.h == nullptr) return Fail(win32::LastError());
  ScHandle svc{::OpenServiceW(scm.h, win32::Widen(name).c_str(), SERVICE_START)};
  if (svc.h == nullptr) return Fail(win32::LastError());
  if (!::StartServiceW(svc.h, 0, nullptr)) {
    DWORD err = ::GetLastError();
    if (err == ERROR_SERVICE_ALREADY_RUNNING) return Ok();
    return Fail(win32::ErrorFromCode(err));
  }
  return Ok();
}

Result<bool> QueryServiceRunning(const Context&, std::string_view name) {
  ScHandle scm{::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT)};
  if (scm.h == nullptr) return Fail(win32::LastError());
  ScHandle svc{::OpenServiceW(scm.h, win32::Widen(name).c_str(), SERVICE_QUERY_STATUS)};
  if (svc.h == nullptr) return Fail(win32::LastError());
  SERVICE_STATUS st{};
  if (!::QueryServiceStatus(svc.h, &st)) return Fail(win32::LastError());
  return st.dwCurrentState == SERVICE_RUNNING;
}

}  // namespace parlevo::platform
#endif  // _WIN32
