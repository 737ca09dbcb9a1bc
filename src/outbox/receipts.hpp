// What became of sent messages: receipts and late refusals reported by WhatsApp after the send,
// recorded on the item that owns each message.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/log.hpp"

namespace parlevo::outbox {

class Outbox;

// Bucket of the file format: message ID -> owning item ID, a tab, and the highest status
// reported for that message so far.
inline constexpr std::string_view kMessageItems = "msg_items";

// Message statuses, lowest first.
inline constexpr std::string_view kReceiptServerAck = "server_ack";
inline constexpr std::string_view kReceiptDelivered = "delivered";
inline constexpr std::string_view kReceiptRead = "read";
inline constexpr std::string_view kReceiptPlayed = "played";
inline constexpr std::string_view kReceiptFailed = "failed";

struct Receipt {
  std::string MessageID;
  std::string Status;  // one of the statuses above
  int Code = 0;        // "failed" only: WhatsApp's error code
  bool Permanent = false;
};

// LastError of an item WhatsApp refused after it was sent.
std::string LateRefusalText(int code);

// Hands receipts from the library's event thread to the outbox without ever blocking it: they
// wait in a bounded queue and a worker applies whatever has gathered as one batch. Receipts
// beyond the bound are dropped and counted (a flood of receipts must not grow memory).
// THREAD-SAFETY: Push may be called from any thread.
class ReceiptQueue {
 public:
  ReceiptQueue(Outbox& box, Logger logger, size_t capacity = 10'000);
  ~ReceiptQueue();  // applies what is queued, then stops
  ReceiptQueue(const ReceiptQueue&) = delete;
  ReceiptQueue& operator=(const ReceiptQueue&) = delete;

  // False when the queue was full and the receipt was dropped.
  bool Push(Receipt r);
  // Returns once everything pushed before the call has been applied (tests).
  void Flush();

 private:
  void loop();

  Outbox& box_;
  Logger logger_;
  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Receipt> queue_;  // guarded by mu_
  uint64_t pushed_ = 0;        // guarded by mu_
  uint64_t applied_ = 0;       // guarded by mu_
  uint64_t dropped_ = 0;       // guarded by mu_
  bool stop_ = false;          // guarded by mu_
  std::thread worker_;
};

}  // namespace parlevo::outbox
