// The tray program around the dashboard server: one instance per user session, started with the
// session, the dashboard's address published for later instances, the icon kept in step with
// the service, and the service restarted when it stops answering.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.hpp"
#include "base/log.hpp"
#include "platform/tray_icon.hpp"
#include "tray/dashboard_server.hpp"
#include "tray/tray_state.hpp"

namespace parlevo::tray {

inline constexpr std::string_view kSingleInstanceMutex = "Local\\Parlevox_Tray_SingleInstance_Mutex";
inline constexpr std::string_view kFallbackDashboardURL = "http://127.0.0.1:8376/";
inline constexpr std::string_view kAutostartName = "Parlevox";
inline constexpr std::string_view kServiceName = "ParlevoxConnector";
// The tray's own values in the user's hive.
inline constexpr std::string_view kUserKey = "Software\\Parlevox";

struct InstanceCheck {
  bool another_running = false;
  std::function<void()> release;  // closes the mutex once; does nothing for a second instance
};
// Takes the session's single-instance mutex.
Result<InstanceCheck> checkSingleInstance();

bool autostartEnabled();
Status enableAutostart();
Status disableAutostart();

// DashboardURL and DashboardPort under the user's Software\Parlevox. Errors: "open registry key:
// %w", "set DashboardURL: %w", "set DashboardPort: %w".
Status publishDashboardURL(std::string_view url, int port);
// The published URL (trimmed), else one made from the published port. Errors: the key's open
// error, or "no published dashboard URL found".
Result<std::string> getPublishedDashboardURL();

// The port of "host:port" (also "[::1]:port"); 0 when there is none.
int portFromAddr(std::string_view addr);

// Starts the service and waits for the service manager's answer; logs the outcome.
void restartService(const Logger& logger);

// Serves until Ctrl+C or a termination request, or until the server is shut down elsewhere,
// then shuts it down.
void runDashboard(DashboardServer& dash, const Logger& logger);
// Opens the dashboard once the server is ready (waiting 3 seconds at most).
void openOnReady(DashboardServer& dash, const Logger& logger);

// One poller cycle's work, kept apart from the loop so that it can be driven snapshot by
// snapshot: the icon and tooltip follow the state, the menu line is rewritten every cycle, and
// the second consecutive "service down" cycle restarts the service.
// THREAD-SAFETY: one thread (the poller) at a time.
class StatusWatch {
 public:
  StatusWatch(platform::TrayIcon& tray, int status_item, std::function<void()> restart)
      : tray_(tray), status_item_(status_item), restart_(std::move(restart)) {}
  void Cycle(const serviceSnapshot& snap);
  TrayState state() const { return prev_; }

 private:
  platform::TrayIcon& tray_;
  int status_item_;
  std::function<void()> restart_;
  TrayState prev_ = TrayState::kStarting;
  int down_cycles_ = 0;
};

struct TrayOptions {
  std::chrono::milliseconds poll_every{3000};
  std::function<void()> restart;  // default: restartService
};

// The tray icon's side of the program: the menu, the poller and the menu handler.
// THREAD-SAFETY: onReady once, from the tray facility; the threads it starts end when the
// dashboard server is done (poller) or the tray quits (menu handler), and are joined on
// destruction.
class TrayApp {
 public:
  TrayApp(DashboardServer& dash, platform::TrayIcon& tray, Logger logger, TrayOptions options = {});
  ~TrayApp();
  void onReady();
  // Runs until the dashboard server is done.
  void pollStatus(int status_item);

 private:
  void menuLoop(int open_item, int autostart_item, int quit_item);

  DashboardServer& dash_;
  platform::TrayIcon& tray_;
  Logger logger_;
  TrayOptions opts_;
  std::jthread poller_, menu_;
};

}  // namespace parlevo::tray
