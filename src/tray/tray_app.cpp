/*
 * Runs the tray icon beside the dashboard server. TrayApp::onReady builds the menu and starts two
 * threads: one feeds the server's snapshots to StatusWatch, which redraws the icon and restarts a
 * service that stays down, and the other acts on menu clicks. The free functions hold the
 * single-instance mutex, the autostart entry, the published dashboard address and the serving
 * loop. The poller ends when the server is done and the menu thread when the tray quits, so both
 * must happen before a TrayApp can finish its destruction.
 */
#include "tray/tray_app.hpp"

#include <charconv>
#include <mutex>
#include <optional>

#include "base/strings.hpp"
#include "platform/desktop.hpp"
#include "platform/named_mutex.hpp"
#include "platform/registry.hpp"
#include "platform/service_control.hpp"
#include "platform/signals.hpp"
#include "tray/browser.hpp"

namespace parlevo::tray {

Result<InstanceCheck> checkSingleInstance() {
  static std::mutex mu;
  static std::optional<platform::NamedMutex> held;  // guarded by mu; kept for the process's life
  auto m = platform::NamedMutex::Acquire(kSingleInstanceMutex);
  if (!m) {
    if (Is(m.error(), platform::ErrAlreadyExists)) return InstanceCheck{.another_running = true, .release = [] {}};
    return Fail(m.error());
  }
  std::lock_guard lock(mu);
  // Moved into the static so that the mutex stays held after this call returns. The release
  // function captures nothing and reaches it there; releasing again while nothing is held does
  // nothing.
  held = std::move(*m);
  return InstanceCheck{.release = [] {
    std::lock_guard l(mu);
    held.reset();
  }};
}

bool autostartEnabled() { return platform::AutostartEnabled(kAutostartName); }

Status enableAutostart() {
  ASSIGN_OR_RETURN(std::string exe, platform::ExecutablePath());
  return platform::EnableAutostart(kAutostartName, exe);
}

Status disableAutostart() { return platform::DisableAutostart(kAutostartName); }

Status publishDashboardURL(std::string_view url, int port) {
  auto key = platform::RegistryKey::Create(platform::Hive::kCurrentUser, kUserKey, platform::Access::kReadWrite);
  if (!key) return Fail(Wrap(key.error(), "open registry key"));
  // The URL goes first, since readers prefer it to the port. If the port write then fails, the new
  // URL stays in place.
  if (Status st = key->SetString("DashboardURL", url); !st) return Fail(Wrap(st.error(), "set DashboardURL"));
  if (Status st = key->SetDword("DashboardPort", static_cast<uint32_t>(port)); !st)
    return Fail(Wrap(st.error(), "set DashboardPort"));
  return Ok();
}

Result<std::string> getPublishedDashboardURL() {
  ASSIGN_OR_RETURN(platform::RegistryKey key,
                   platform::RegistryKey::Open(platform::Hive::kCurrentUser, kUserKey, platform::Access::kRead));
  if (auto url = key.GetString("DashboardURL"); url && !TrimASCIISpace(*url).empty())
    return std::string(TrimASCIISpace(*url));
  if (auto port = key.GetInteger("DashboardPort"); port && *port != 0)
    return "http://127.0.0.1:" + std::to_string(*port) + "/";
  return Fail("no published dashboard URL found");
}

int portFromAddr(std::string_view addr) {
  // The last colon is used, since an IPv6 host has colons of its own.
  const size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return 0;
  std::string_view digits = addr.substr(colon + 1);
  int port = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (ec != std::errc() || end != digits.data() + digits.size() || port < 0 || port > 65535) return 0;
  return port;
}

void restartService(const Logger& logger) {
  // With the default options this runs on the poller's thread, so the icon is not refreshed until
  // the call returns.
  Status st = platform::StartService(Context().WithTimeout(std::chrono::seconds(60)), kServiceName);
  if (!st) {
    logger.Warn("watchdog: sc.exe start failed", {{"err", st.error()}});
    return;
  }
  logger.Info("watchdog: service restarted");
}

void runDashboard(DashboardServer& dash, const Logger& logger) {
  auto signals = platform::SignalContext::Listen();
  // Without a signal listener the plain Context is used, and the wait below then depends on the
  // server's own end.
  const Context stop = signals ? (*signals)->context() : Context();
  Status served = Ok();
  std::jthread serving([&] { served = dash.Serve(); });
  dash.WaitDone(stop, SteadyTime::max());
  // Shutdown comes before join, because join waits for Serve to return. The join in turn must come
  // before served is read, as the other thread writes it.
  dash.Shutdown(Context());
  serving.join();
  if (!served) logger.Error("dashboard server stopped", {{"err", served.error()}});
}

void openOnReady(DashboardServer& dash, const Logger& logger) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (!dash.Ready()) {
    if (std::chrono::steady_clock::now() >= until) {
      logger.Warn("dashboard server not ready in time");
      return;
    }
    // Serves as a 50 ms pause that ends early when the server is done, in which case no browser is
    // opened.
    if (dash.WaitDone(Context(), std::chrono::steady_clock::now() + std::chrono::milliseconds(50))) return;
  }
  if (Status st = openBrowserPlatform(dash.URL()); !st) logger.Warn("open browser", {{"err", st.error()}});
}

void StatusWatch::Cycle(const serviceSnapshot& snap) {
  const TrayState st = StateOf(snap);
  const TrayLook& look = LookOf(st);
  // prev_ starts as kStarting, the look onReady has already drawn, so the icon is built and set
  // only on a change.
  if (st != prev_) {
    tray_.SetIcon(iconForState(st));
    tray_.SetTooltip(std::string(kTooltipPrefix) + std::string(look.tooltip));
    prev_ = st;
  }
  tray_.SetItemTitle(status_item_, std::string(kMenuPrefix) + std::string(look.menu));
  if (st != TrayState::kServiceDown) {
    down_cycles_ = 0;
    return;
  }
  // The first down cycle may be a service in the middle of its own restart; the second is not.
  if (++down_cycles_ > 1) {
    // Clearing the count spaces the attempts: a service that stays down is started on its 2nd, 4th
    // and 6th down cycle, not on each one.
    restart_();
    down_cycles_ = 0;
  }
}

TrayApp::TrayApp(DashboardServer& dash, platform::TrayIcon& tray, Logger logger, TrayOptions options)
    : dash_(dash), tray_(tray), logger_(std::move(logger)), opts_(std::move(options)) {
  if (!opts_.restart) opts_.restart = [this] { restartService(logger_); };
}

TrayApp::~TrayApp() {
  // Quit comes first to wake the menu thread out of NextClick. Assigning an empty jthread then
  // joins the old thread while the members it uses still exist. The poller ends only once the
  // dashboard server is done.
  tray_.Quit();
  poller_ = {};
  menu_ = {};
}

void TrayApp::onReady() {
  tray_.SetTooltip(std::string(kTooltipPrefix) + std::string(LookOf(TrayState::kStarting).tooltip));
  tray_.SetIcon(iconForState(TrayState::kStarting));
  const int open = tray_.AddItem({.title = "Open dashboard", .tooltip = "Open the Parlevox dashboard in your browser"});
  const int status = tray_.AddItem({.title = std::string(kMenuPrefix) + std::string(LookOf(TrayState::kStarting).menu),
                                    .disabled = true});
  tray_.AddItem({.separator = true});
  const int autostart = tray_.AddItem({.title = "Start with Windows", .checkbox = true, .checked = autostartEnabled()});
  tray_.AddItem({.separator = true});
  const int quit = tray_.AddItem({.title = "Quit", .tooltip = "Quit the Parlevox tray"});
  // Both threads start last because they need the item ids returned above.
  poller_ = std::jthread([this, status] { pollStatus(status); });
  menu_ = std::jthread([this, open, autostart, quit] { menuLoop(open, autostart, quit); });
}

void TrayApp::pollStatus(int status_item) {
  StatusWatch watch(tray_, status_item, opts_.restart);
  for (;;) {
    watch.Cycle(dash_.Snapshot());
    if (dash_.WaitDone(Context(), std::chrono::steady_clock::now() + opts_.poll_every)) return;
  }
}

void TrayApp::menuLoop(int open_item, int autostart_item, int quit_item) {
  // Mirrors the check mark. It flips only after the autostart change succeeded; on failure the
  // loop continues with both the mark and this flag as they were.
  bool autostart_checked = autostartEnabled();
  for (;;) {
    const int id = tray_.NextClick();
    if (id < 0) return;
    if (id == open_item) {
      if (Status st = openBrowserPlatform(dash_.URL()); !st) logger_.Warn("open dashboard", {{"err", st.error()}});
    } else if (id == autostart_item) {
      if (autostart_checked) {
        if (Status st = disableAutostart(); !st) {
          logger_.Warn("disable autostart", {{"err", st.error()}});
          continue;
        }
      } else if (Status st = enableAutostart(); !st) {
        logger_.Warn("enable autostart", {{"err", st.error()}});
        continue;
      }
      autostart_checked = !autostart_checked;
      tray_.SetItemChecked(autostart_item, autostart_checked);
    } else if (id == quit_item) {
      tray_.Quit();
      return;
    }
  }
}

}  // namespace parlevo::tray
