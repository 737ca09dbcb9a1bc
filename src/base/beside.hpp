// A piece of work run on another thread while its caller goes on with another.
#pragma once

#include <functional>
#include <memory>

namespace parlevo {

// Hands fn to a helper thread and waits for it to end in the destructor. Helper threads are kept
// for the next piece of work, as starting a thread each time cost more than the work it hid;
// one idle for a while ends. When no thread can be had, fn runs at once on the caller's, so the
// work is done either way. fn must not throw.
//
// THREAD-SAFETY: any thread may make a Beside; one Beside belongs to the thread that made it.
class Beside {
 public:
  explicit Beside(std::function<void()> fn);
  ~Beside();
  Beside(const Beside&) = delete;
  Beside& operator=(const Beside&) = delete;

  // fn on a helper thread, or null (fn not run) when no thread can be had: for work that must
  // not run on the caller's thread, such as a loop that the caller feeds.
  static std::unique_ptr<Beside> OnHelper(std::function<void()> fn);

  struct Job;

 private:
  explicit Beside(std::shared_ptr<Job> job) : job_(std::move(job)) {}
  std::shared_ptr<Job> job_;  // null when fn already ran on the caller's thread
};

}  // namespace parlevo
