#include "loopback/spin.hpp"

#include <atomic>
#include <thread>

namespace parlevo::loopback {
namespace {

std::atomic<int> spinning{0};

int MaxSpinning() {
  static const int n = [] {
    const int cores = static_cast<int>(std::thread::hardware_concurrency());
    return cores >= 4 ? cores / 2 : 0;
  }();
  return n;
}

}  // namespace

SpinSlot::SpinSlot() {
  const int cap = MaxSpinning();
  int now = spinning.load(std::memory_order_relaxed);
  while (now < cap) {
    if (spinning.compare_exchange_weak(now, now + 1, std::memory_order_relaxed)) {
      held_ = true;
      return;
    }
  }
}

SpinSlot::~SpinSlot() {
  if (held_) spinning.fetch_sub(1, std::memory_order_relaxed);
}

}  // namespace parlevo::loopback
