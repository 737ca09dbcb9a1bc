#include "tray/shared_gets.hpp"

namespace parlevo::tray {

Result<WebReply> SharedGets::Do(const std::string& key, const Call& call) {
  std::unique_lock lock(mu_);
  Slot& slot = slots_[key];  // nodes stay put; the slot lives while a batch is in it
  std::shared_ptr<Batch> batch;
  bool lead = true;
  if (!slot.running) {
    batch = slot.running = std::make_shared<Batch>();
  } else if (slot.next) {
    batch = slot.next;
    lead = false;
  } else {
    batch = slot.next = std::make_shared<Batch>();
    ++batch->callers;
    batch->turn.wait(lock, [&] { return batch->may_start; });
  }
  if (!lead) {
    ++batch->callers;
    batch->ready.wait(lock, [&] { return batch->done; });
    return batch->answer;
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
  slot.running = std::move(slot.next);
  if (slot.running) {
    slot.running->may_start = true;
    slot.running->turn.notify_one();
  } else {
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
