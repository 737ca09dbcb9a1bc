// Cooperative cancellation: a stop token plus an optional deadline.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>

#include "base/error.hpp"

namespace parlevo {

using SteadyTime = std::chrono::steady_clock::time_point;

// Context is passed first to every blocking operation. It is a cheap value: copies share the
// cancellation. A default Context is never cancelled and has no deadline.
// THREAD-SAFETY: safe to copy and query from any thread.
class Context {
 public:
  Context() = default;
  explicit Context(std::stop_token token, std::optional<SteadyTime> deadline = std::nullopt)
      : token_(std::move(token)), deadline_(deadline) {}

  static Context Background() { return Context(); }

  const std::stop_token& token() const { return token_; }
  std::optional<SteadyTime> deadline() const { return deadline_; }

  // The earlier of this deadline and now + d.
  Context WithTimeout(std::chrono::nanoseconds d) const;
  Context WithDeadline(SteadyTime t) const;

  bool Canceled() const { return token_.stop_requested(); }
  bool Expired() const { return deadline_ && std::chrono::steady_clock::now() >= *deadline_; }
  bool Done() const { return Canceled() || Expired(); }
  // kCanceled, kDeadlineExceeded, or ok.
  Status Err() const;

  // Waits on cv until pred holds, the context ends, or `until` passes (whichever first).
  // Returns pred() at the end. lock must be held.
  template <typename Lock, typename Pred>
  bool WaitUntil(std::condition_variable_any& cv, Lock& lock, SteadyTime until, Pred pred) const {
    if (deadline_ && *deadline_ < until) until = *deadline_;
    return cv.wait_until(lock, token_, until, std::move(pred));
  }
  template <typename Lock, typename Pred>
  bool Wait(std::condition_variable_any& cv, Lock& lock, Pred pred) const {
    if (deadline_) return cv.wait_until(lock, token_, *deadline_, std::move(pred));
    return cv.wait(lock, token_, std::move(pred));
  }

  // Sleeps for d unless the context ends first; returns Err() of the context (ok when slept fully).
  Status SleepFor(std::chrono::nanoseconds d) const;

 private:
  std::stop_token token_;
  std::optional<SteadyTime> deadline_;
};

// CancelSource makes a context that ends when Cancel is called or when its parent ends.
// THREAD-SAFETY: Cancel may be called from any thread; not movable once contexts are handed out.
class CancelSource {
 public:
  explicit CancelSource(const Context& parent = Context());
  CancelSource(const CancelSource&) = delete;
  CancelSource& operator=(const CancelSource&) = delete;

  Context context() const { return Context(source_.get_token(), deadline_); }
  void Cancel() { source_.request_stop(); }

 private:
  std::stop_source source_;
  std::optional<SteadyTime> deadline_;
  std::optional<std::stop_callback<std::function<void()>>> link_;
};

}  // namespace parlevo
