// The tray's dashboard web server: serves the dashboard page on 127.0.0.1, relays the page's calls
// to the service signed with the published secret, and keeps the status snapshot that the page
// and the tray icon read, with the internet and release checks folded in.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "loopback/http.hpp"
#include "loopback/server.hpp"
#include "tray/outside.hpp"
#include "tray/shared_gets.hpp"
#include "tray/snapshot.hpp"

namespace parlevo::tray {

inline constexpr int kDefaultDashboardPort = 8376;
// Bodies relayed by the proxy and issue reports are read up to this; a longer one is cut.
inline constexpr size_t kMaxDashboardBody = 1 << 20;

struct DashboardOptions {
  // The preferred port; when it is taken the system picks one. 0: the system picks at once.
  int port = kDefaultDashboardPort;
  Logger logger;
  OutsideAddresses outside = LoadOutsideAddresses();
  std::chrono::milliseconds refresh_every{2000};
  std::chrono::milliseconds update_every{std::chrono::hours(1)};
  std::chrono::milliseconds internet_every{15000};
  // Folder of parlevo-updater; empty: the running program's folder.
  std::string program_dir;
  // Asks the system to start the service with elevation (the consent prompt), without waiting.
  std::function<Status()> start_service;
  // Starts a program with elevation, without waiting.
  std::function<Status(const std::string& file, const std::vector<std::string>& params)> run_elevated;
};

// DashboardServer owns its listener, its HTTP server and the status loop's threads.
// New binds; Serve runs until Shutdown (from another thread). The snapshot is replaced whole
// under a reader/writer lock, and Snapshot returns a copy.
// THREAD-SAFETY: every public method is safe from any thread; handlers run concurrently.
class DashboardServer {
 public:
  // Listens on 127.0.0.1 at the preferred port, else at one the system picks.
  // Error: "dashboard listen: %w".
  static Result<std::unique_ptr<DashboardServer>> New(DashboardOptions options);
  ~DashboardServer();
  DashboardServer(const DashboardServer&) = delete;
  DashboardServer& operator=(const DashboardServer&) = delete;

  // "http://127.0.0.1:<port>/".
  std::string URL() const;
  int Port() const;
  // Marks the server ready, runs the status loop and returns once Shutdown was called.
  Status Serve();
  // Ends serving (the completion signal closes at once) and stops the HTTP server, waiting for
  // running requests until ctx ends.
  void Shutdown(const Context& ctx);
  serviceSnapshot Snapshot() const;
  bool Ready() const { return ready_.load(); }
  // The completion signal: closed once serving ends or shutdown begins.
  bool Done() const;
  // Waits until the completion signal closes, ctx ends or `until` passes; returns Done().
  bool WaitDone(const Context& ctx, SteadyTime until) const;

  // One refresh of the snapshot from the service, and one release check; the status loop runs
  // them on its own, tests call them directly.
  void refreshStatus();
  void checkForUpdates(const Context& ctx);

 private:
  explicit DashboardServer(DashboardOptions options);
  void Handle(loopback::Request& req, loopback::Response& res);
  void handleIndex(loopback::Request& req, loopback::Response& res);
  void handleStatus(loopback::Request& req, loopback::Response& res);
  void handleCheckUpdates(loopback::Request& req, loopback::Response& res);
  void handleProxy(loopback::Request& req, loopback::Response& res);
  void handleStartService(loopback::Request& req, loopback::Response& res);
  void handleStartUpdate(loopback::Request& req, loopback::Response& res);
  void handleReportIssue(loopback::Request& req, loopback::Response& res);
  void statusLoop(std::stop_token stop);
  void updateLoop(std::stop_token stop);
  // The stored internet result when it is fresh enough, else a new check.
  std::pair<bool, TimePoint> internetStatus();
  bool checkInternet();
  void CloseDone();

  DashboardOptions opts_;
  std::unique_ptr<loopback::Server> server_;
  std::atomic<bool> ready_{false};
  std::atomic<bool> shut_down_{false};

  mutable std::mutex done_mu_;
  mutable std::condition_variable_any done_cv_;
  bool done_ = false;  // guarded by done_mu_

  mutable std::shared_mutex stateMu;
  serviceSnapshot state;  // guarded by stateMu

  std::mutex update_mu_;
  TimePoint lastUpdateCheck = kZeroTime;  // guarded by update_mu_

  SharedGets shared_gets_;  // the proxy's GETs

  std::jthread status_thread_;  // the status loop; started by Serve
  std::jthread update_thread_;  // the hourly release check; started by the status loop
};

}  // namespace parlevo::tray
