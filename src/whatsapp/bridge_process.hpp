// One running bridge process: started on a session database, spoken to in the line protocol,
// and stopped in steps, each with a deadline.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "platform/child.hpp"

namespace parlevo::whatsapp::internal {

using json::Json;

// One running bridge. Replies are matched to requests by ID; events and the process's end go to
// the callbacks, called on the stdout reader thread.
// THREAD-SAFETY: Call and Stop may be called from any thread, but never from the callbacks.
class BridgeProcess {
 public:
  using EventFn = std::function<void(const Json&)>;
  using ExitFn = std::function<void()>;

  BridgeProcess(Logger log, EventFn on_event, ExitFn on_exit)
      : log_(std::move(log)), on_event_(std::move(on_event)), on_exit_(std::move(on_exit)) {}
  ~BridgeProcess() { Stop(std::chrono::milliseconds(2000)); }
  BridgeProcess(const BridgeProcess&) = delete;
  BridgeProcess& operator=(const BridgeProcess&) = delete;

  Status Start(const Context& ctx, const std::string& node, const std::string& script,
               const std::string& db_path, const std::vector<std::string>& env,
               std::chrono::milliseconds timeout);
  Result<Json> Call(const Context& ctx, std::string_view op, Json args, std::chrono::milliseconds dflt);
  // Ends the bridge: end of input, then a request to end, then the kill, each after `step`.
  // Idempotent.
  void Stop(std::chrono::milliseconds step);
  bool Exited() const {
    std::lock_guard lock(mu_);
    return exited_;
  }
  int pid() const { return child_ ? child_->pid() : 0; }

 private:
  struct Pending {
    bool done = false;
    Json reply;
  };
  void ReadStdout();
  void ReadStderr();
  void HandleLine(const std::string& line);

  Logger log_;
  EventFn on_event_;
  ExitFn on_exit_;
  std::unique_ptr<platform::Child> child_;  // set once by Start, before the reader threads

  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  bool ready_ = false;              // guarded by mu_
  bool exited_ = false;             // guarded by mu_: the child was reaped
  std::string fatal_;               // guarded by mu_
  int64_t next_id_ = 1;             // guarded by mu_
  std::map<int64_t, Pending> pending_;  // guarded by mu_

  std::thread out_thread_, err_thread_;
  std::once_flag stop_once_;
};

}  // namespace parlevo::whatsapp::internal
