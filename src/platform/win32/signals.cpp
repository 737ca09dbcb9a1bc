// Console control events: the handler runs on a thread the system creates, so it may cancel
// directly. For close, log-off and shutdown Windows ends the process when the handler returns,
// so it waits a little to let the application drain.
#ifdef _WIN32
#include <windows.h>

#include "platform/signals.hpp"

namespace parlevo::platform {
namespace {

std::atomic<SignalContext*> g_current{nullptr};
std::atomic<void (*)(SignalContext*, int)> g_fire{nullptr};

BOOL WINAPI OnConsoleEvent(DWORD type) {
  SignalContext* sc = g_current.load();
  auto fire = g_fire.load();
  if (sc == nullptr || fire == nullptr) return FALSE;
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      fire(sc, static_cast<int>(type) + 1);
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      fire(sc, static_cast<int>(type) + 1);
      ::Sleep(5000);
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

SignalContext::SignalContext(const Context& parent) : source_(parent) {}

struct SignalContext::Impl {
  static void Fire(SignalContext* sc, int code) {
    int none = 0;
    sc->signal_.compare_exchange_strong(none, code);
    sc->source_.Cancel();
  }
};

Result<std::unique_ptr<SignalContext>> SignalContext::Listen(const Context& parent) {
  std::unique_ptr<SignalContext> sc(new SignalContext(parent));
  SignalContext* expected = nullptr;
  if (!g_current.compare_exchange_strong(expected, sc.get())) return Fail("signals: another SignalContext is listening");
  g_fire.store(&Impl::Fire);
  if (!::SetConsoleCtrlHandler(OnConsoleEvent, TRUE)) {
    g_current.store(nullptr);
    return Fail("signals: SetConsoleCtrlHandler failed");
  }
  sc->impl_ = std::make_unique<Impl>();
  return sc;
}

SignalContext::~SignalContext() {
  if (!impl_) return;
  ::SetConsoleCtrlHandler(OnConsoleEvent, FALSE);
  g_current.store(nullptr);
}

}  // namespace parlevo::platform
#endif  // _WIN32
