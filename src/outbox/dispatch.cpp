#include <condition_variable>
#include <mutex>
#include <utility>

#include "base/random.hpp"
#include "outbox/outbox.hpp"
#include "outbox/store_index.hpp"

namespace parlevo::outbox {

namespace si = store_index;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

namespace {

// How long the worker waits before it tries again after a send found WhatsApp unreachable.
constexpr Duration kNotConnectedProbe = seconds(5);

}  // namespace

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
  // The send runs under a context of its own, so that the user's cancel of this very item can
  // stop it where it still can be stopped (before the upload).
  // While WhatsApp is unreachable the worker claims nothing, but probes again every few
  // seconds: a claim that fails on every item would only rewrite the queue.
  if (now_() < notConnectedUntil_) return;
  CancelSource inflight(ctx);
  Result<std::optional<Item>> claimed = claimNext(&inflight);
  claimLog_.Note(claimed ? Status(Ok()) : Status(Fail(claimed.error())));
  if (!claimed || !*claimed) {
    (void)EndInFlight();  // a claim whose commit failed may have named its item already
    return;
  }
  Item item = std::move(**claimed);
  Status sent = sender.Send(inflight.context(), item);
  bool abandoned = EndInFlight();
  // A send given up because the user ended the item says nothing about the account's health.
  if (!(abandoned && !sent)) governor_->NoteSendResult(sent);
  if (!sent) {
    if (!item.SentFiles.empty()) (void)notePartialSend(item);
    bool permanent = Is(sent.error(), ErrPermanentFailure);
    bool not_connected = Is(sent.error(), ErrNotConnected);
    if (not_connected) notConnectedUntil_ = now_() + kNotConnectedProbe;
    if (Status s = markFailed(item.ID, sent.error().message(), permanent, not_connected); !s)
      logger_.Error("outbox: mark failed", {{"id", item.ID}, {"err", s.error()}});
    return;
  }
  noteBodySent(*db_, logger_, item.Text);
  if (Status s = markSent(item.ID, item.MessageIDs); !s)
    logger_.Error("outbox: mark sent", {{"id", item.ID}, {"err", s.error()}});
}

void Outbox::BeginInFlight(std::string_view id, CancelSource* cancel) {
  std::lock_guard l(inflightMu_);
  inflight_id_ = id;
  inflight_ = cancel;
  inflight_abandoned_ = false;
}

bool Outbox::EndInFlight() {
  std::lock_guard l(inflightMu_);
  inflight_ = nullptr;
  inflight_id_.clear();
  return std::exchange(inflight_abandoned_, false);
}

void Outbox::AbandonInFlight(std::string_view id) {
  std::lock_guard l(inflightMu_);
  if (!inflight_ || inflight_id_ != id) return;
  inflight_abandoned_ = true;
  inflight_->Cancel();
}

void Outbox::ClaimLog::Note(const Status& result) {
  if (result) {
    if (failures_ > 0)
      log_.Info("outbox: claim works again", {{"failed_claims", failures_}, {"last_err", last_}});
    failures_ = 0;
    last_.clear();
    return;
  }
  const std::string& text = result.error().message();
  if (failures_ > 0 && text == last_) {
    // A full disk fails every claim, twice a second: one line says so, the next says how often.
    ++failures_;
    return;
  }
  if (failures_ > 1) log_.Error("outbox: claim error repeated", {{"err", last_}, {"count", failures_}});
  log_.Error("outbox: claim", {{"err", result.error()}});
  failures_ = 1;
  last_ = text;
}

Result<std::optional<Item>> Outbox::claimNext(CancelSource* inflight) {
  TimePoint now = now_();
  if (!governor_->GateOpen(now)) return std::optional<Item>();
  governor_->Housekeeping(now);
  Governor::Scan scan = governor_->BeginScan(now);
  if (scan.CapReached()) return std::optional<Item>();
  std::optional<Item> claimed;
  RETURN_IF_ERROR(db_->Update([&](kv::Tx& tx) -> Status {
    ASSIGN_OR_RETURN(si::Buckets b, si::OpenBuckets(tx));
    // The live rows hold pending and sending items and unfinished tracking copies, in ID order
    // (the order of creation), with what the pacing tests need; only the chosen item is decoded.
    std::string from;
    for (;;) {
      std::optional<std::string> candidate;
      RETURN_IF_ERROR(si::ForEachLive(
          b,
          [&](std::string_view id, const si::LiveEntry& e) {
            if (e.Status.empty()) {
              candidate.emplace(id);  // an unreadable row: checked against the item below
              return false;
            }
            if (e.Status != kStatusPending || e.Forwarded || e.NextAttemptAt > now) return true;
            if (!scan.Allows(e.Recipient, e.Voucher, now)) return true;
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
        // The item vanished or became unreadable under its index row: forget the row.
        RETURN_IF_ERROR(si::DropLive(b, *candidate));
        continue;
      }
      bool eligible = item->Status == kStatusPending && !item->Forwarded && item->NextAttemptAt <= now &&
                      scan.Allows(item->Recipient, item->Voucher, now);
      if (!eligible) {
        // The index disagreed with the item; rewrite its rows from the item itself.
        RETURN_IF_ERROR(si::PutItem(b, *item, nullptr));
        continue;
      }
      Item old = *item;
      item->Status = kStatusSending;
      item->UpdatedAt = now;
      RETURN_IF_ERROR(si::PutItem(b, *item, &old));
      // Known as in flight before the claim commits: a cancel that comes after it finds it.
      if (inflight) BeginInFlight(item->ID, inflight);
      claimed = std::move(*item);
      return Ok();
    }
  }));
  return claimed;
}

Status Outbox::markSent(std::string_view id, const std::vector<std::string>& message_ids) {
  ASSIGN_OR_RETURN(std::optional<Item> item, mutateItem(id, [&](Item& it) {
                     if (!message_ids.empty()) it.MessageIDs = message_ids;
                     // An item the user ended during the send stays ended; what went out is
                     // still recorded, so that it can be deleted for everyone.
                     if (it.Status != kStatusSending) return;
                     it.Status = kStatusSent;
                     it.LastError.clear();
                   }));
  if (!item) return Ok();
  (void)noteMessageOwners(*item);
  // A message went out either way; pacing counts it.
  governor_->RecordSuccess(item->Recipient, item->Voucher);
  return Ok();
}

Status Outbox::markFailed(std::string_view id, std::string_view error_text, bool permanent, bool not_connected) {
  TimePoint now = now_();
  ASSIGN_OR_RETURN(std::optional<Item> item, mutateItem(id, [&](Item& it) {
                     // The outcome of a send never revives an item the user ended meanwhile.
                     if (it.Status != kStatusSending) return;
                     it.LastError = error_text;
                     if (not_connected && !permanent) {
                       // WhatsApp being unreachable says nothing about the item: hours offline
                       // must not use up its attempts. It stays due, in its place in the queue;
                       // the worker holds off claiming until it has probed the link again.
                       it.Status = kStatusPending;
                       it.NextAttemptAt = now;
                       return;
                     }
                     ++it.Attempts;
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
