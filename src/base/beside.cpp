#include "base/beside.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace parlevo {

struct Beside::Job {
  std::function<void()> fn;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;  // guarded by mu
};

namespace {

// How long a helper waits for more work before it ends.
constexpr auto kIdleEnd = std::chrono::seconds(30);

// The kept helper threads. Never destroyed: a helper may still be waiting while the process
// ends, and its pool must outlive it.
class Helpers {
 public:
  static Helpers& Get() {
    static Helpers* helpers = new Helpers;
    return *helpers;
  }

  // False when no helper was idle and none could be started.
  bool Run(std::shared_ptr<Beside::Job> job) {
    std::lock_guard lock(mu_);
    if (idle_ <= queue_.size()) {
      try {
        std::thread([this] { Serve(); }).detach();
      } catch (const std::system_error&) {
        if (idle_ <= queue_.size()) return false;
      }
      ++idle_;  // counted now, so that the next caller does not wait for it to start
    }
    queue_.push_back(std::move(job));
    cv_.notify_one();
    return true;
  }

 private:
  void Serve() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (!cv_.wait_for(lock, kIdleEnd, [&] { return !queue_.empty(); })) {
        --idle_;
        return;
      }
      std::shared_ptr<Beside::Job> job = std::move(queue_.front());
      queue_.pop_front();
      --idle_;
      lock.unlock();
      job->fn();
      job->fn = nullptr;  // what it captured goes before the caller is told
      {
        std::lock_guard done(job->mu);
        job->done = true;
      }
      job->cv.notify_one();
      lock.lock();
      ++idle_;
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Beside::Job>> queue_;  // guarded by mu_
  size_t idle_ = 0;  // helpers waiting for work, or started for it; guarded by mu_
};

}  // namespace

Beside::Beside(std::function<void()> fn) {
  auto job = std::make_shared<Job>();
  job->fn = std::move(fn);
  if (Helpers::Get().Run(job)) {
    job_ = std::move(job);
    return;
  }
  job->fn();
}

std::unique_ptr<Beside> Beside::OnHelper(std::function<void()> fn) {
  auto job = std::make_shared<Job>();
  job->fn = std::move(fn);
  if (!Helpers::Get().Run(job)) return nullptr;
  return std::unique_ptr<Beside>(new Beside(std::move(job)));
}

Beside::~Beside() {
  if (!job_) return;
  std::unique_lock lock(job_->mu);
  job_->cv.wait(lock, [&] { return job_->done; });
}

}  // namespace parlevo
