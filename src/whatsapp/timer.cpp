/*
 * Waits by sleeping on the context, through one stateless object that callers share.
 */
#include "whatsapp/timer.hpp"

namespace parlevo::whatsapp {
namespace {

class RealTimer final : public Timer {
 public:
  bool Wait(const Context& ctx, Duration d) override {
    // A zero or negative wait still reports an ended context.
    if (d <= Duration::zero()) return !ctx.Done();
    return ctx.SleepFor(d).has_value();
  }
};

}  // namespace

std::shared_ptr<Timer> SystemTimer() {
  static const std::shared_ptr<Timer> timer = std::make_shared<RealTimer>();
  return timer;
}

}  // namespace parlevo::whatsapp
