// The service adapter: runs an application under the Service Control Manager (or, for
// development, in the foreground) and turns control requests into cancellation.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "platform/event_log.hpp"

namespace parlevo::svc {

// The application contract: Run works until ctx is cancelled and returns no error after a clean
// stop. A returned cancellation error counts as a clean stop.
class App {
 public:
  virtual ~App() = default;
  virtual Status Run(const Context& ctx) = 0;
};

struct Config {
  std::string Name;  // the service name, also the event-log source
};

// Service states and control codes, numbered as Windows numbers them.
enum class State : uint32_t { kStopped = 1, kStartPending = 2, kStopPending = 3, kRunning = 4 };
inline constexpr uint32_t kControlStop = 1;
inline constexpr uint32_t kControlInterrogate = 4;
inline constexpr uint32_t kControlShutdown = 5;
inline constexpr uint32_t kAcceptStop = 0x1;
inline constexpr uint32_t kAcceptShutdown = 0x4;

struct ServiceStatus {
  State state = State::kStopped;
  uint32_t accepts = 0;          // kAccept* bits
  uint32_t win32_exit_code = 0;  // meaningful with kStopped
  bool operator==(const ServiceStatus&) const = default;
};

// The handler's link to whoever drives it: the Service Control Manager, or a test.
// THREAD-SAFETY: Report and Receive are called from the handler's thread only.
class ControlChannel {
 public:
  virtual ~ControlChannel() = default;
  virtual void Report(const ServiceStatus& status) = 0;
  // Waits for the next control request; nothing once ctx has ended.
  virtual std::optional<uint32_t> Receive(const Context& ctx) = 0;
};

// A ControlChannel whose requests come from a queue that any thread may Push to.
// THREAD-SAFETY: Push is safe from any thread; queue guarded by mu_.
class QueueControlChannel : public ControlChannel {
 public:
  void Push(uint32_t control);
  std::optional<uint32_t> Receive(const Context& ctx) override;

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<uint32_t> queue_;  // guarded by mu_
};

// How long a stop request waits for the application before reporting stopped anyway.
inline constexpr std::chrono::nanoseconds kStopTimeout = std::chrono::seconds(15);
// Every service event uses this ID.
inline constexpr uint32_t kEventID = 1;

// The handler the Service Control Manager drives. app and log must outlive the application's
// Run, which may continue on its own thread after a timed-out stop.
struct serviceHandler {
  App* app = nullptr;
  platform::EventLog* log = nullptr;
  Config cfg;
  std::chrono::nanoseconds stopTimeout = kStopTimeout;

  // Runs the application until it ends or a Stop or Shutdown request arrives; reports each state
  // on changes and returns the Win32 exit code it reported with the stopped state (0 after a
  // stop request, 1 when the application ended on its own).
  uint32_t Execute(ControlChannel& changes) const;
};

// Runs the service dispatcher for name until the service stops. Without a Service Control
// Manager (every POSIX host) it fails: "svc: dispatch %q: %w".
Status Run(std::string_view name, App& app);
// For a service process about to end on its own (a requested restart): tells the Service Control
// Manager the service has stopped with win32_exit_code. A manager that does not watch the
// process (Wine's) would otherwise keep it "running" for ever and never start it again; on
// Windows a non-zero code also runs the service's recovery actions. Does nothing outside Run.
void ReportStoppedBeforeExit(uint32_t win32_exit_code);
// Runs app in the foreground with ctx, logging "svc: running in debug mode" before and
// "svc: debug run exited" (with err) after; returns the application's error.
Status RunDebug(const Context& ctx, App& app, const Logger& logger);

}  // namespace parlevo::svc
