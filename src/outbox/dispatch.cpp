#include <condition_variable>
#include <mutex>

#include "base/random.hpp"
#include "outbox/outbox.hpp"
#include "outbox/store_index.hpp"

namespace parlevo::outbox {

namespace si = store_index;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

Duration DefaultSchedule(int64_t attempt) {
  Duration base;
  switch (attempt < 1 ? 1 : attempt) {
    case 1: base = seconds(1); break;
    case 2: base = seconds(5); break;
    case 3: base = seconds(30); break;
    case 4: base = minutes(2); break;
    case 5: base = minutes(10); break;
    default: base = hours(1); break;
  }
  // Spread retries so that items that failed together do not come back together.
  auto extra = static_cast<int64_t>(random::Uniform01() * static_cast<double>(base.count() / 5));
  return base + Duration(extra);
}

Status Outbox::Run(const Context& ctx, Sender& sender) {
  return RunWithInterval(ctx, sender, std::chrono::milliseconds(500));
}

Status Outbox::RunWithInterval(const Context& ctx, Sender& sender, Duration interval) {
  std::mutex mu;
  std::condition_variable_any cv;
  auto next = std::chrono::steady_clock::now() + interval;
  for (;;) {
    {
      std::unique_lock l(mu);
      ctx.WaitUntil(cv, l, next, [] { return false; });
    }
    if (ctx.Done()) return ctx.Err();
    Step(ctx, sender);
    // Like a ticker with a buffer of one: ticks missed during a long send give one immediate
    // cycle, not a burst.
    auto now = std::chrono::steady_clock::now();
    next += interval;
    if (next < now) next = now;
  }
}

void Outbox::Step(const Context& ctx, Sender& sender) {
  Result<std::optional<Item>> claimed = claimNext();
  if (!claimed) {
    logger_.Error("outbox: claim", {{"err", claimed.error()}});
    return;
  }
  if (!*claimed) return;
  Item item = std::move(**claimed);
  Status sent = sender.Send(ctx, item);
  governor_->NoteSendResult(sent);
  if (!sent) {
    if (!item.SentFiles.empty()) (void)notePartialSend(item);
    bool permanent = Is(sent.error(), ErrPermanentFailure);
    if (Status s = markFailed(item.ID, sent.error().message(), permanent); !s)
      logger_.Error("outbox: mark failed", {{"id", item.ID}, {"err", s.error()}});
    return;
  }
  noteBodySent(*db_, logger_, item.Text);
  if (Status s = markSent(item.ID, item.MessageIDs); !s)
    logger_.Error("outbox: mark sent", {{"id", item.ID}, {"err", s.error()}});
}

Result<std::optional<Item>> Outbox::claimNext() {
  TimePoint now = now_();
  if (!governor_->GateOpen(now)) return std::optional<Item>();
  governor_->Housekeeping(now);
  Governor::Scan scan = governor_->BeginScan(now);
  if (scan.CapReached()) return std::optional<Item>();
  std::optional<Item> claimed;
  RETURN_IF_ERROR(db_->Update([&](kv::Tx& tx) -> Status {
    ASSIGN_OR_RETURN(si::Buckets b, si::OpenBuckets(tx));
    // The claim index holds only pending items that are not tracking copies, in ID order (the
    // order of creation), with what the pacing tests need; only the chosen item is decoded.
    std::string from;
    for (;;) {
      std::optional<std::string> candidate;
      RETURN_IF_ERROR(b.idx_claim.ForEach(
          [&](std::string_view id, std::string_view v) {
            std::optional<si::ClaimEntry> c = si::DecodeClaim(v);
            if (!c) {
              candidate.emplace(id);  // checked against the item below
              return false;
            }
            if (c->NextAttemptAt > now) return true;
            if (!scan.Allows(c->Recipient, c->Voucher, now)) return true;
            candidate.emplace(id);
            return false;
          },
          from));
      if (!candidate) return Ok();
      from = *candidate;
      from.push_back('\0');
      ASSIGN_OR_RETURN(std::optional<std::string> raw, b.items.Get(*candidate));
      Result<Item> item = raw ? DecodeItem(*raw) : Result<Item>(Fail("missing"));
      if (!item) {
        // The item vanished or became unreadable under its index entry: forget the entry.
        RETURN_IF_ERROR(si::DropIndex(b, *candidate));
        RETURN_IF_ERROR(b.idx_claim.Delete(*candidate));
        continue;
      }
      bool eligible = item->Status == kStatusPending && !item->Forwarded && item->NextAttemptAt <= now &&
                      scan.Allows(item->Recipient, item->Voucher, now);
      if (!eligible) {
        // The index disagreed with the item; rewrite the entries from the item itself.
        RETURN_IF_ERROR(si::PutItem(b, *item));
        continue;
      }
      item->Status = kStatusSending;
      item->UpdatedAt = now;
      RETURN_IF_ERROR(si::PutItem(b, *item));
      claimed = std::move(*item);
      return Ok();
    }
  }));
  return claimed;
}

Status Outbox::markSent(std::string_view id, const std::vector<std::string>& message_ids) {
  ASSIGN_OR_RETURN(std::optional<Item> item, mutateItem(id, [&](Item& it) {
                     it.Status = kStatusSent;
                     it.LastError.clear();
                     if (!message_ids.empty()) it.MessageIDs = message_ids;
                   }));
  if (!item) return Ok();
  (void)noteMessageOwners(*item);
  governor_->RecordSuccess(item->Recipient, item->Voucher);
  return Ok();
}

Status Outbox::markFailed(std::string_view id, std::string_view error_text, bool permanent) {
  TimePoint now = now_();
  ASSIGN_OR_RETURN(std::optional<Item> item, mutateItem(id, [&](Item& it) {
                     ++it.Attempts;
                     it.LastError = error_text;
                     if (permanent || it.Attempts >= it.MaxAttempts) {
                       it.Status = kStatusDead;
                     } else {
                       it.Status = kStatusPending;
                       it.NextAttemptAt = now + schedule_(it.Attempts);
                     }
                   }));
  (void)item;
  return Ok();
}

}  // namespace parlevo::outbox
