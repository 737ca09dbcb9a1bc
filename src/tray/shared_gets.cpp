#include "tray/shared_gets.hpp"

namespace parlevo::tray {

Result<WebReply> SharedGets::Do(const std::string& key, const Call& call) {
  std::unique_lock lock(mu_);
  Slot& slot = slots_[key];  // nodes stay put; the slot lives while a call of it is under way
  std::shared_ptr<Batch> batch;
  if (slot.running < max_running_) {
    ++slot.running;
    batch = std::make_shared<Batch>();
  } else if (slot.next) {
    batch = slot.next;
    ++batch->callers;
    batch->ready.wait(lock, [&] { return batch->done; });
    return batch->answer;
  } else {
    batch = slot.next = std::make_shared<Batch>();
    ++batch->callers;
    batch->turn.wait(lock, [&] { return batch->may_start; });
  }

  lock.unlock();
  Result<WebReply> answer = Fail("proxy: call failed");
  try {
    answer = call();
  } catch (...) {
    // Thrown only when memory runs out; the batch still ends, or its key would wait for ever.
  }
  lock.lock();
  batch->answer = answer;
  batch->done = true;
  batch->ready.notify_all();
  if (slot.next) {
    // The queued batch takes this call's place among those under way.
    std::shared_ptr<Batch> next = std::move(slot.next);
    next->may_start = true;
    next->turn.notify_one();
  } else if (--slot.running == 0) {
    slots_.erase(key);
  }
  return answer;
}

size_t SharedGets::Queued(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = slots_.find(key);
  return it == slots_.end() || !it->second.next ? 0 : it->second.next->callers;
}

}  // namespace parlevo::tray
