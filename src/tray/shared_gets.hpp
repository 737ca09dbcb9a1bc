// Identical GETs relayed to the service at the same time share one call. Every open dashboard tab
// polls the same few endpoints; relayed one by one, each poll costs a second HTTP exchange and two
// more thread wake-ups on the service side, which on a two-core PC is most of what a poll costs.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "base/error.hpp"
#include "tray/web_client.hpp"

namespace parlevo::tray {

// Runs `call` for a key, sharing its answer with the callers of the same key that join it. A caller
// never gets an answer older than itself: a call under way is never joined. Up to max_running
// calls per key run side by side; a caller that finds that many under way queues with the others
// that come meanwhile for the next call, which starts as soon as one of those ends. One call at a
// time saves the most where cores are few and the service's work is what limits; where cores are
// idle, calls side by side answer sooner.
// THREAD-SAFETY: safe from any thread; `call` runs without the lock, on one of the callers' threads.
class SharedGets {
 public:
  using Call = std::function<Result<WebReply>()>;
  explicit SharedGets(size_t max_running = 1) : max_running_(max_running == 0 ? 1 : max_running) {}
  Result<WebReply> Do(const std::string& key, const Call& call);
  // Callers of key waiting for the next call (not one under way).
  size_t Queued(const std::string& key);

 private:
  struct Batch {
    std::condition_variable turn;   // its leader's: the call before it has ended
    std::condition_variable ready;  // its members': the answer is there
    bool may_start = false;         // guarded by SharedGets::mu_
    bool done = false;              // guarded by SharedGets::mu_
    size_t callers = 0;             // guarded by SharedGets::mu_
    Result<WebReply> answer = WebReply{};  // set once done
  };
  struct Slot {
    size_t running = 0;           // calls under way
    std::shared_ptr<Batch> next;  // the callers waiting for one of them to end
  };

  const size_t max_running_;
  std::mutex mu_;
  std::unordered_map<std::string, Slot> slots_;  // guarded by mu_
};

}  // namespace parlevo::tray
