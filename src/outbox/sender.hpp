// What the dispatch loop needs from whoever delivers an item, and the error classes it reads.
#pragma once

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "outbox/item.hpp"

namespace parlevo::outbox {

// Ends an item at once, whatever attempts remain.
inline constexpr Sentinel ErrPermanentFailure{"outbox: permanent failure"};
// Retried as usual but not counted by the consecutive-failure breaker.
inline constexpr Sentinel ErrNotConnected{"outbox: whatsapp not connected"};

// Sender delivers one claimed item. It may fill item.MessageIDs; the worker stores them.
// THREAD-SAFETY: called from the single outbox worker only.
class Sender {
 public:
  virtual ~Sender() = default;
  virtual Status Send(const Context& ctx, Item& item) = 0;
};

// A cached answer to "is this number on WhatsApp?".
struct NumberVerdict {
  bool OnWhatsApp = false;
  TimePoint CheckedAt = kZeroTime;
};

// The verdict cache the WhatsApp sender is given (the outbox implements it).
// THREAD-SAFETY: implementations are safe for concurrent use.
class VerdictCache {
 public:
  virtual ~VerdictCache() = default;
  // found is true only for a fresh verdict.
  virtual NumberVerdict LookupNumberVerdict(const std::string& recipient, bool* found) = 0;
  virtual void StoreNumberVerdict(const std::string& recipient, bool on_whatsapp) = 0;
};

}  // namespace parlevo::outbox
