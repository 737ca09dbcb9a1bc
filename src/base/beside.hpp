// A piece of work run on a thread of its own while its caller goes on with another.
#pragma once

#include <functional>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

namespace parlevo {

// Starts fn on a new thread, which the destructor joins. When no thread can be started, fn runs
// at once on the caller's, so the work is done either way. fn must not throw.
class Beside {
 public:
  explicit Beside(std::function<void()> fn) {
    // Shared, as a thread that fails to start has already taken what it was given.
    auto work = std::make_shared<std::function<void()>>(std::move(fn));
    try {
      thread_ = std::thread([work] { (*work)(); });
    } catch (const std::system_error&) {
      (*work)();
    }
  }
  ~Beside() {
    if (thread_.joinable()) thread_.join();
  }
  Beside(const Beside&) = delete;
  Beside& operator=(const Beside&) = delete;

 private:
  std::thread thread_;
};

}  // namespace parlevo
