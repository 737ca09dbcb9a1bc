// The waits of the session's background tasks and of the typing imitation, behind an interface so
// that tests move time by hand instead of sleeping.
#pragma once

#include <memory>

#include "base/context.hpp"
#include "base/time.hpp"

namespace parlevo::whatsapp {

// THREAD-SAFETY: implementations are safe for concurrent use.
class Timer {
 public:
  virtual ~Timer() = default;
  // Waits d, or less when ctx ends first. True when the full wait passed, false when ctx ended.
  virtual bool Wait(const Context& ctx, Duration d) = 0;
};

// Waits in real time.
std::shared_ptr<Timer> SystemTimer();

}  // namespace parlevo::whatsapp
