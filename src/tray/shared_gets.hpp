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
// never gets an answer older than itself: while a call for the key is under way, newcomers do not
// join it but queue together for the next one, which starts as soon as the first ends. So at most
// one call per key is under way, and a caller waits at most for the one before its own.
// THREAD-SAFETY: safe from any thread; `call` runs without the lock, on one of the callers' threads.
class SharedGets {
 public:
  using Call = std::function<Result<WebReply>()>;
  Result<WebReply> Do(const std::string& key, const Call& call);
  // Callers of key waiting for the next call (not the one under way).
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
    std::shared_ptr<Batch> running;  // the call under way
    std::shared_ptr<Batch> next;     // the callers waiting for it to end
  };

  std::mutex mu_;
  std::unordered_map<std::string, Slot> slots_;  // guarded by mu_
};

}  // namespace parlevo::tray
