// The simulator's answers to sent messages: receipts, and WhatsApp's late refusal, each delivered
// on one thread at its time, the way the real library reports them after the send returned.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "whatsapp/library.hpp"

namespace parlevo::whatsapp {

// THREAD-SAFETY: safe for concurrent use.
struct SimReceipts {
  SimReceipts() : thread([this] { run(); }) {}
  ~SimReceipts() {
    {
      std::lock_guard l(mu);
      stop = true;
    }
    cv.notify_all();
    thread.join();
  }

  void SetHandler(MessageStatusHandler h) {
    std::lock_guard l(mu);
    handler = std::move(h);
  }
  void At(std::chrono::steady_clock::time_point t, MessageStatus st) {
    {
      std::lock_guard l(mu);
      due.emplace(t, std::move(st));
    }
    cv.notify_all();
  }

 private:
  void run() {
    std::unique_lock l(mu);
    while (!stop) {
      if (due.empty()) {
        cv.wait(l);
        continue;
      }
      auto first = due.begin();
      if (cv.wait_until(l, first->first) != std::cv_status::timeout && first->first > std::chrono::steady_clock::now())
        continue;
      MessageStatus st = std::move(first->second);
      due.erase(first);
      MessageStatusHandler h = handler;
      l.unlock();
      if (h) h(st);
      l.lock();
    }
  }

  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;                                                         // guarded by mu
  MessageStatusHandler handler;                                              // guarded by mu
  std::multimap<std::chrono::steady_clock::time_point, MessageStatus> due;  // guarded by mu
  std::thread thread;
};

}  // namespace parlevo::whatsapp
