/*
 * Starts, queries and configures Windows services by name, tells whether this process was itself
 * started as one, and reads the environment strings set for a service. The functions share no
 * state: those that act on a service connect to the Service Control Manager, open the service with
 * the rights the task needs, and let ScHandle close both handles on every return. The process
 * check works from a process snapshot and the environment comes straight from the registry.
 */
#ifdef _WIN32
#include <windows.h>
// Our StartService, not the Win32 macro of the same name.
#undef StartService
#include <sddl.h>
#include <tlhelp32.h>

#include "platform/service_control.hpp"
#include "platform/win32/wide.hpp"

namespace parlevo::platform {
namespace {

// Closes its handle at scope end. Callers declare the manager before the service, so the service
// is closed first. A copy would close the same handle twice, so it is not to be copied.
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
  // Process32FirstW fails unless dwSize is set beforehand.
  PROCESSENTRY32W e{.dwSize = sizeof(PROCESSENTRY32W)};
  DWORD self = ::GetCurrentProcessId(), parent = 0;
  std::wstring parent_name;
  // Two passes over one snapshot: the first finds our parent's id, the second its name, since the
  // parent may be listed before or after us. If it is not listed the name stays empty and the
  // answer is false.
  for (BOOL ok = ::Process32FirstW(snap, &e); ok; ok = ::Process32NextW(snap, &e))
    if (e.th32ProcessID == self) parent = e.th32ParentProcessID;
  for (BOOL ok = ::Process32FirstW(snap, &e); ok; ok = ::Process32NextW(snap, &e))
    if (e.th32ProcessID == parent) parent_name = e.szExeFile;
  ::CloseHandle(snap);
  return ::_wcsicmp(parent_name.c_str(), L"services.exe") == 0;
}

std::string SystemdUnitName(std::string_view service) { return std::string(service); }

// Asks for the start and does not wait until the service is running; QueryServiceRunning tells
// that. A service that already runs counts as success.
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
  // Only the running state counts: a service still starting, stopping or paused gives false, while
  // one that does not exist was already an error above.
  return st.dwCurrentState == SERVICE_RUNNING;
}

Status SetServiceRecovery(std::string_view name, const ServiceRecovery& recovery) {
  ScHandle scm{::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT)};
  if (scm.h == nullptr) return Fail(win32::LastError());
  // Windows demands SERVICE_START as well when a restart is among the failure actions.
  ScHandle svc{::OpenServiceW(scm.h, win32::Widen(name).c_str(), SERVICE_CHANGE_CONFIG | SERVICE_START)};
  if (svc.h == nullptr) return Fail(win32::LastError());
  // Action delays are in milliseconds, so a restart_after of 5 s gives 5000; dwResetPeriod below
  // is in seconds.
  const DWORD delay = static_cast<DWORD>(std::chrono::milliseconds(recovery.restart_after).count());
  // First, second and third failure; the last entry also applies to later ones until the reset
  // period passes without a failure.
  SC_ACTION actions[3] = {{SC_ACTION_RESTART, delay}, {SC_ACTION_RESTART, delay}, {SC_ACTION_RESTART, delay}};
  SERVICE_FAILURE_ACTIONSW fa{};
  fa.dwResetPeriod = static_cast<DWORD>(recovery.reset_after.count());
  fa.cActions = 3;
  fa.lpsaActions = actions;
  if (!::ChangeServiceConfig2W(svc.h, SERVICE_CONFIG_FAILURE_ACTIONS, &fa)) return Fail(win32::LastError());
  // A requested restart ends the process with exit code 1 after reporting nothing; a stop that
  // reports a non-zero code should come back as well.
  SERVICE_FAILURE_ACTIONS_FLAG flag{.fFailureActionsOnNonCrashFailures = TRUE};
  if (!::ChangeServiceConfig2W(svc.h, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &flag)) return Fail(win32::LastError());
  return Ok();
}

// The default rights of a service, with "start" (RP) added for interactive users (IU).
Status AllowInteractiveStart(std::string_view name) {
  // The call below replaces the whole list, so the entries of SYSTEM, administrators and service
  // users must be repeated here, or they would lose their access.
  constexpr wchar_t kSDDL[] =
      L"D:(A;;CCLCSWRPWPDTLOCRRC;;;SY)(A;;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;BA)(A;;CCLCSWRPLOCRRC;;;IU)"
      L"(A;;CCLCSWLOCRRC;;;SU)";
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(kSDDL, SDDL_REVISION_1, &sd, nullptr))
    return Fail(win32::LastError());
  ScHandle scm{::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT)};
  // If the manager could not be opened the service handle stays null too, so one check covers
  // both. WRITE_DAC is the right needed to replace the list.
  ScHandle svc{scm.h == nullptr ? nullptr : ::OpenServiceW(scm.h, win32::Widen(name).c_str(), WRITE_DAC | READ_CONTROL)};
  Status st = Ok();
  if (svc.h == nullptr || !::SetServiceObjectSecurity(svc.h, DACL_SECURITY_INFORMATION, sd)) st = Fail(win32::LastError());
  ::LocalFree(sd);
  return st;
}

Result<std::vector<std::string>> ServiceEnvironment(std::string_view name) {
  const std::wstring key = L"SYSTEM\\CurrentControlSet\\Services\\" + win32::Widen(name);
  std::vector<std::string> out;
  DWORD bytes = 0;
  // Asks only for the size. A missing service key or value is not an error: the service has no
  // extra environment.
  LSTATUS rc = ::RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"Environment", RRF_RT_REG_MULTI_SZ, nullptr, nullptr, &bytes);
  if (rc == ERROR_FILE_NOT_FOUND) return out;
  if (rc != ERROR_SUCCESS) return Fail(win32::ErrorFromCode(static_cast<DWORD>(rc)));
  // Two spare NULs; the size passed to the second call covers them, and the resize afterwards cuts
  // the buffer to what was returned.
  std::wstring buf(bytes / sizeof(wchar_t) + 2, L'\0');
  bytes = static_cast<DWORD>(buf.size() * sizeof(wchar_t));
  rc = ::RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"Environment", RRF_RT_REG_MULTI_SZ, nullptr, buf.data(), &bytes);
  if (rc != ERROR_SUCCESS) return Fail(win32::ErrorFromCode(static_cast<DWORD>(rc)));
  buf.resize(bytes / sizeof(wchar_t));
  // Strings one after another, each ended by a NUL, the list by an empty one.
  for (size_t at = 0; at < buf.size();) {
    // "A=1", NUL, "B=2", NUL, NUL: the ends found are 3, 7 and 8. The last equals at, which is the
    // empty string that closes the list.
    size_t end = buf.find(L'\0', at);
    if (end == std::wstring::npos) end = buf.size();
    if (end == at) break;
    out.push_back(win32::Narrow(std::wstring_view(buf).substr(at, end - at)));
    at = end + 1;
  }
  return out;
}

}  // namespace parlevo::platform
#endif  // _WIN32
