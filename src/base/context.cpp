/*
 * Derives contexts with tighter deadlines, waits on them, and links a child's cancellation to its
 * parent's.
 */
#include "base/context.hpp"

namespace parlevo {

Context Context::WithTimeout(std::chrono::nanoseconds d) const {
  return WithDeadline(std::chrono::steady_clock::now() + d);
}

Context Context::WithDeadline(SteadyTime t) const {
  // A deadline can only move closer: asking for 10 s under a parent with 2 s left keeps the 2 s.
  if (deadline_ && *deadline_ < t) t = *deadline_;
  return Context(token_, t);
}

Status Context::Err() const {
  if (Canceled()) return Fail(kCanceled);
  if (Expired()) return Fail(kDeadlineExceeded);
  return Ok();
}

Status Context::SleepFor(std::chrono::nanoseconds d) const {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // The predicate is never true, so only cancellation, the deadline or the elapsed time ends the
  // wait.
  WaitUntil(cv, lock, std::chrono::steady_clock::now() + d, [] { return false; });
  if (Canceled()) return Fail(kCanceled);
  if (deadline_ && std::chrono::steady_clock::now() >= *deadline_) return Fail(kDeadlineExceeded);
  return Ok();
}

CancelSource::CancelSource(const Context& parent) : deadline_(parent.deadline()) {
  if (parent.token().stop_possible()) {
    link_.emplace(parent.token(), std::function<void()>([this] { source_.request_stop(); }));
  }
}

}  // namespace parlevo
