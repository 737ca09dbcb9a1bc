// Short busy waits for a socket that is about to be ready. Sleeping in poll and being woken
// again costs tens of microseconds of the waker's and the sleeper's time on a PC whose cores idle
// (more in a virtual machine), which is most of what a request on this machine costs. For a wait
// that is usually over within that time (the next request of a client that sends them back to
// back, the reply of the service next door) a few threads may try the socket in a loop instead.
#pragma once

#include <chrono>
#include <optional>
#include <thread>

#include "platform/socket.hpp"

namespace parlevo::loopback {

// A share of the busy waits the process allows at once: half the cores on a machine with four or
// more, none on a smaller one, where a spinning thread takes the very time the awaited side needs.
// THREAD-SAFETY: any thread; each slot is held by the thread that took it.
class SpinSlot {
 public:
  SpinSlot();  // takes a share when one is free
  ~SpinSlot();
  SpinSlot(const SpinSlot&) = delete;
  SpinSlot& operator=(const SpinSlot&) = delete;
  bool held() const { return held_; }

 private:
  bool held_ = false;
};

// Calls attempt (a read that does not wait) until it returns anything but "would block" or
// "interrupted", for at most `d`. nullopt when the time ran out or no share was free: the caller
// then waits as it would have.
template <typename Attempt>
std::optional<platform::IoResult> SpinFor(std::chrono::microseconds d, Attempt&& attempt) {
  if (d <= std::chrono::microseconds::zero()) return std::nullopt;
  SpinSlot slot;
  if (!slot.held()) return std::nullopt;
  // A try takes a microsecond or two; one that took this long lost its core to another thread.
  constexpr auto kPreempted = std::chrono::microseconds(20);
  auto last = std::chrono::steady_clock::now();
  const auto until = last + d;
  for (;;) {
    const platform::IoResult r = attempt();
    if (r.status != platform::IoStatus::kWouldBlock && r.status != platform::IoStatus::kInterrupted) return r;
    // A core shared with runnable threads goes to them; an idle one comes straight back.
    std::this_thread::yield();
    const auto now = std::chrono::steady_clock::now();
    // On a busy machine waking is cheap and the awaited side needs the cores: sleep instead.
    if (now >= until || now - last > kPreempted) return std::nullopt;
    last = now;
  }
}

}  // namespace parlevo::loopback
