// The Service Control Manager dispatcher: ServiceMain registers a control handler that feeds a
// QueueControlChannel and reports states through SetServiceStatus.
#ifdef _WIN32
#include <windows.h>

#include <atomic>

#include "platform/service_dispatch.hpp"
#include "platform/win32/wide.hpp"

namespace parlevo::svc::internal {
namespace {

class ScmChannel final : public QueueControlChannel {
 public:
  void SetHandle(SERVICE_STATUS_HANDLE h) { h_ = h; }

  void Report(const ServiceStatus& s) override {
    SERVICE_STATUS st{};
    st.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    st.dwCurrentState = static_cast<DWORD>(s.state);
    st.dwControlsAccepted = s.accepts;
    st.dwWin32ExitCode = s.win32_exit_code;
    st.dwServiceSpecificExitCode = 0;
    // Pending states need a moving checkpoint and a hint or the manager gives up on us.
    bool pending = s.state == State::kStartPending || s.state == State::kStopPending;
    st.dwCheckPoint = pending ? ++checkpoint_ : 0;
    st.dwWaitHint = pending ? 20000 : 0;
    ::SetServiceStatus(h_, &st);
  }

 private:
  SERVICE_STATUS_HANDLE h_ = nullptr;
  DWORD checkpoint_ = 0;
};

// The dispatcher calls ServiceMain without a user argument, so the handler's inputs are global.
std::wstring g_name;
// Set once the handler is registered, for a report from outside the handler's thread.
std::atomic<SERVICE_STATUS_HANDLE> g_status{nullptr};
App* g_app = nullptr;
platform::EventLog* g_log = nullptr;

DWORD WINAPI HandlerEx(DWORD control, DWORD, LPVOID, LPVOID ctx) {
  static_cast<ScmChannel*>(ctx)->Push(control);
  return NO_ERROR;
}

void WINAPI ServiceMain(DWORD, LPWSTR*) {
  // The channel exists before the handler is registered, since a control may arrive at once.
  ScmChannel channel;
  SERVICE_STATUS_HANDLE h = ::RegisterServiceCtrlHandlerExW(g_name.c_str(), HandlerEx, &channel);
  if (h == nullptr) return;
  channel.SetHandle(h);
  g_status = h;
  serviceHandler handler{.app = g_app, .log = g_log, .cfg = {.Name = platform::win32::Narrow(g_name)}};
  handler.Execute(channel);
}

}  // namespace

void ReportStopped(uint32_t win32_exit_code) {
  SERVICE_STATUS_HANDLE h = g_status.load();
  if (h == nullptr) return;
  SERVICE_STATUS st{};
  st.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  st.dwCurrentState = SERVICE_STOPPED;
  st.dwWin32ExitCode = win32_exit_code;
  ::SetServiceStatus(h, &st);
}

Status Dispatch(std::string_view name, App& app, platform::EventLog& log) {
  g_name = platform::win32::Widen(name);
  g_app = &app;
  g_log = &log;
  SERVICE_TABLE_ENTRYW table[] = {{g_name.data(), ServiceMain}, {nullptr, nullptr}};
  if (!::StartServiceCtrlDispatcherW(table)) return Fail(platform::win32::LastError());
  return Ok();
}

}  // namespace parlevo::svc::internal
#endif  // _WIN32
