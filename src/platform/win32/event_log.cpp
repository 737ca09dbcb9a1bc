// Windows event log through a registered event source. The source is registered by the installer.
#ifdef _WIN32
#include <windows.h>
// Our OpenEventLog, not the Win32 macro of the same name.
#undef OpenEventLog

#include "platform/event_log.hpp"
#include "platform/win32/wide.hpp"

namespace parlevo::platform {
namespace {

// Owns the event source handle from construction until Close or destruction. The three severities
// share Report and differ only in the type they pass.
class WindowsEventLog final : public EventLog {
 public:
  explicit WindowsEventLog(HANDLE h) : h_(h) {}
  ~WindowsEventLog() override { (void)Close(); }

  Status Info(uint32_t id, std::string_view msg) override { return Report(EVENTLOG_INFORMATION_TYPE, id, msg); }
  Status Warning(uint32_t id, std::string_view msg) override { return Report(EVENTLOG_WARNING_TYPE, id, msg); }
  Status Error(uint32_t id, std::string_view msg) override { return Report(EVENTLOG_ERROR_TYPE, id, msg); }
  Status Close() override {
    if (h_ == nullptr) return Ok();
    HANDLE h = h_;
    // Cleared before the call, so a second Close, or the destructor after it, never deregisters
    // the same handle again, even if this attempt fails.
    h_ = nullptr;
    if (!::DeregisterEventSource(h)) return Fail(win32::LastError());
    return Ok();
  }

 private:
  Status Report(WORD type, uint32_t id, std::string_view msg) {
    if (h_ == nullptr) return Fail("event log: closed");
    // The array below holds only a pointer into this string, so it must live until ReportEventW
    // returns.
    std::wstring w = win32::Widen(msg);
    LPCWSTR strings[1] = {w.c_str()};
    if (!::ReportEventW(h_, type, 0, id, nullptr, 1, 0, strings, nullptr)) return Fail(win32::LastError());
    return Ok();
  }

  // Null once closed; Report then fails instead of using the handle.
  HANDLE h_;
};

}  // namespace

// The null server name selects the local machine. On success the returned object owns the handle.
Result<std::unique_ptr<EventLog>> OpenEventLog(std::string_view source) {
  HANDLE h = ::RegisterEventSourceW(nullptr, win32::Widen(source).c_str());
  if (h == nullptr) return Fail(win32::LastError());
  return std::unique_ptr<EventLog>(std::make_unique<WindowsEventLog>(h));
}

}  // namespace parlevo::platform
#endif  // _WIN32
