// A context cancelled by the console's stop signals: SIGINT, SIGTERM and SIGHUP on POSIX; Ctrl+C,
// Ctrl+Break, console close, log-off and shutdown on Windows.
#pragma once

#include <atomic>
#include <memory>
#include <thread>

#include "base/context.hpp"
#include "base/error.hpp"

namespace parlevo::platform {

// Listens from Listen until destruction, then restores the handlers that were there before.
// Only one SignalContext may listen at a time in a process.
// THREAD-SAFETY: context() and Signal() are safe from any thread.
class SignalContext {
 public:
  // Starts listening; the context ends when a signal arrives or parent ends.
  static Result<std::unique_ptr<SignalContext>> Listen(const Context& parent = Context());
  ~SignalContext();
  SignalContext(const SignalContext&) = delete;
  SignalContext& operator=(const SignalContext&) = delete;

  Context context() const { return source_.context(); }
  // The signal (or console event) that cancelled the context; 0 while none has.
  int Signal() const { return signal_.load(); }

 private:
  explicit SignalContext(const Context& parent);

  CancelSource source_;
  std::atomic<int> signal_{0};
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace parlevo::platform
