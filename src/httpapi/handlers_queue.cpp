// Queue, safety and WhatsApp session endpoints.
#include <algorithm>
#include <charconv>
#include <filesystem>
#include <map>

#include "base/file.hpp"
#include "cluster/forwarder.hpp"
#include "cluster/spool.hpp"
#include "httpapi/qr.hpp"
#include "httpapi/state.hpp"
#include "httpapi/validate.hpp"
#include "outbox/outbox.hpp"
#include "platform/files.hpp"
#include "platform/host.hpp"
#include "whatsapp/client.hpp"

namespace parlevo::httpapi {
namespace {

// ListLimit falls back to this when the query gives no usable number.
constexpr int64_t kDefaultListLimit = 100;
constexpr int64_t kMaxListLimit = 500;
// The comparison in handleQueueStats is strict, so 20 pending messages give no warning and 21 do.
constexpr int64_t kOverflowPending = 20;
// handleQueueDelete uses this folder on Windows when PublicDocumentsDir is not set.
constexpr std::string_view kWindowsPublicFolder = R"(C:\Users\Public\Parlevox)";
const char kNoLifecycle[] = "lifecycle not supported by current client";

// A map reply: keys written in ascending order whatever the values' own kind.
using SortedReply = std::map<std::string, json::Ordered>;
// std::map iterates in ascending key order, and that order is carried into the reply. Starting
// from object() makes an empty map come out as {} and not as null.
json::Ordered ToOrdered(const SortedReply& m) {
  json::Ordered j = json::Ordered::object();
  for (const auto& [k, v] : m) j[k] = v;
  return j;
}

std::string Time(TimePoint t) { return FormatRFC3339(t); }

// Trims the type and lowers ASCII letters, so " Sale " becomes "sale", the spelling
// handleQueueList uses when it asks for ready times. Bytes outside A to Z stay as they are, so the
// result does not depend on the locale.
std::string VoucherType(std::string_view v) {
  std::string s(TrimSpace(v));
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Reads the "limit" query. A value that does not fit is replaced by the default, not clamped:
// "501" gives 100 and not 500. from_chars must consume the whole text, so "50x", "+5" and " 50"
// also give 100, as does a number too large for int64_t.
int64_t ListLimit(const Request& req) {
  std::string q = req.Query("limit");
  int64_t n = 0;
  auto [end, ec] = std::from_chars(q.data(), q.data() + q.size(), n);
  if (q.empty() || ec != std::errc() || end != q.data() + q.size() || n < 1 || n > kMaxListLimit)
    return kDefaultListLimit;
  return n;
}

// Builds one row of the queue list. Both outbox items and sends spooled for the hub pass through
// here, so the dashboard gets the same keys for either. The caller supplies the eligible time
// because working it out needs the outbox's pacing state, which an item alone does not hold.
json::Ordered ListEntry(const outbox::Item& it, TimePoint eligible) {
  json::Ordered j = json::Ordered::object();
  j["id"] = it.ID;
  j["recipient"] = it.Recipient;
  j["voucher"] = it.Voucher;
  j["kind"] = it.Kind;
  j["status"] = it.Status;
  j["text"] = it.Text;
  j["file_path"] = it.FilePath;
  j["last_error"] = it.LastError;
  j["attempts"] = it.Attempts;
  j["max_attempts"] = it.MaxAttempts;
  j["created_at"] = Time(it.CreatedAt);
  j["updated_at"] = Time(it.UpdatedAt);
  j["next_attempt_at"] = Time(it.NextAttemptAt);
  j["next_send_eligible_at"] = Time(eligible);
  // What WhatsApp reported after the send, as the item endpoint shows it; absent until then.
  if (!it.Delivery.empty()) j["delivery"] = it.Delivery;
  // Unlike the times above, which are written even when zero, these two keys are left out until
  // the outbox has a time for them.
  if (!IsZero(it.DeliveredAt)) j["delivered_at"] = FormatRFC3339(it.DeliveredAt, true);
  if (!IsZero(it.ReadAt)) j["read_at"] = FormatRFC3339(it.ReadAt, true);
  if (!it.Party.empty()) j["party"] = it.Party;
  if (!it.VoucherNo.empty()) j["voucher_no"] = it.VoucherNo;
  if (!it.Amount.empty()) j["amount"] = it.Amount;
  return j;
}

json::Ordered Success() { return json::Ordered{{"success", true}}; }

// The sends this PC keeps for its hub, newest first as the list is, shown like other items with
// the status "waiting for the hub". They are newer than anything the hub holds from this PC.
json::Ordered WaitingForHubEntries(const cluster::Spool* spool) {
  // An explicit array makes a PC without a spool, or with an empty one, contribute [] and not
  // null, and lets handleQueueList append to the result directly.
  json::Ordered out = json::Ordered::array();
  if (!spool) return out;
  const std::vector<std::string> names = spool->Names();
  // The names are walked from the back to put the newest first, which relies on Names() giving the
  // oldest first.
  for (auto name = names.rbegin(); name != names.rend(); ++name) {
    // An entry that cannot be loaded is skipped, so one bad or vanished entry does not cost the
    // user the whole list.
    auto e = spool->Load(*name);
    if (!e) continue;
    // The spool entry's name stands in as the ID, since the send has no outbox row here. The
    // moment it was accepted serves as both created and updated time, and fields not named keep
    // their defaults.
    const outbox::Item item{.ID = e->Name,
                            .IdempotencyKey = e->Request.IdempotencyKey,
                            .Recipient = e->Request.Recipient,
                            .Kind = e->Request.Kind,
                            .Text = e->Request.Text,
                            .FilePath = e->FilePath,
                            .Voucher = e->Request.Voucher,
                            .Status = std::string(cluster::kStatusWaitingForHub),
                            .CreatedAt = e->AcceptedAt,
                            .UpdatedAt = e->AcceptedAt};
    // No pacing is worked out for a send that has yet to reach the hub, hence the zero time.
    out.push_back(ListEntry(item, kZeroTime));
  }
  return out;
}

// Removes the voucher's file when it lies in the public documents folder; errors are ignored.
// The text check keeps every other path away from the file system; the platform's removal then
// resolves links, so a link planted in the shared folder cannot send it elsewhere.
void RemovePublicFile(const std::string& path, const std::string& folder) {
  // This test comes first and works on the text alone, so a path outside the folder is dropped
  // before any file system call.
  if (!InPublicFolder(path, folder, platform::kIsWindows)) return;
  (void)platform::RemoveFileInside(path, folder);
}

}  // namespace

// Replies with the hub's counts unchanged if it answers within ten seconds. Otherwise it falls
// through to the local outbox, so a hub failure does not show as an error by itself. The overflow
// warning is added to local counts, not to the hub's.
void State::handleQueueStats(Request&, Response& res) {
  // A spoke shows the hub's queue; when the hub cannot answer, its own tracking copies.
  if (auto fwd = ClusterForwarder())
    if (auto hub = fwd->FetchQueueStats(Context().WithTimeout(std::chrono::seconds(10)))) return writeJSON(res, 200, *hub);
  if (!Outbox) return writeError(res, 503, "outbox not initialized");
  auto st = Outbox->Stats();
  if (!st) return writeError(res, 500, st.error().message());
  json::Json j = {{"pending", st->Pending}, {"sending", st->Sending},     {"sent", st->Sent},
                  {"dead", st->Dead},       {"delivered", st->Delivered}, {"read", st->Read},
                  {"canceled", st->Canceled}};
  // Both overflow keys are absent below the threshold, so a client has to test for their presence.
  if (st->Pending > kOverflowPending) {
    j["overflow_warning"] = true;
    j["overflow_message"] = std::to_string(st->Pending) +
                            " messages are backed up. They will be sent gradually over the next few minutes.";
  }
  writeJSON(res, 200, j);
}

// Lists queue items from the hub when it answers, else from the local outbox. Sends still spooled
// on this PC come first in both cases. The hub branch replies with "items" alone, while the local
// branch adds the times at which each kind of voucher may next go out.
void State::handleQueueList(Request& req, Response& res) {
  // Taken before either source is asked, because these entries are the newest and the rest is
  // appended behind them.
  json::Ordered list = WaitingForHubEntries(ClusterSpool.get());
  if (auto fwd = ClusterForwarder())
    if (auto hub = fwd->FetchQueueList(Context().WithTimeout(std::chrono::seconds(10)))) {
      // The hub's items are json::Json while the list is json::Ordered, so each is dumped and
      // parsed again. One that fails to parse is left out.
      for (const json::Json& it : *hub)
        if (auto entry = json::ParseOrdered(it.dump())) list.push_back(std::move(*entry));
      return writeJSON(res, 200, json::Ordered{{"items", std::move(list)}});
    }
  if (!Outbox) return writeError(res, 503, "outbox not initialized");
  // The limit applies to the outbox rows. Spooled entries come on top, so limit=50 with 3 sends
  // waiting for the hub can return 53 items.
  auto items = Outbox->List(ListLimit(req));
  if (!items) return writeError(res, 500, items.error().message());
  for (const auto& it : *items) {
    // Items that are not pending have no next send, so their eligible time stays zero.
    TimePoint eligible = kZeroTime;
    if (it.Status == outbox::kStatusPending) {
      std::string vt = VoucherType(it.Voucher);
      // A pending item must clear three waits: its own retry time, the gap for its voucher type,
      // and the gap for this recipient and type. The latest one decides: 10:00, 10:05 and 10:02
      // give 10:05. The braces matter, since std::max with three plain arguments would take the
      // third as a comparator.
      eligible = std::max({it.NextAttemptAt, Outbox->NextVoucherReadyAt(vt),
                           Outbox->NextRecipientVoucherReadyAt(it.Recipient, vt)});
    }
    list.push_back(ListEntry(it, eligible));
  }
  SortedReply out;
  out["items"] = std::move(list);
  if (TimePoint t = Outbox->NextReceiptReadyAt(); !IsZero(t)) out["next_receipt_ready_at"] = Time(t);
  if (TimePoint t = Outbox->NextVoucherReadyAt("sale"); !IsZero(t)) out["next_sales_ready_at"] = Time(t);
  SortedReply ready;
  // Types that have no ready time are left out, so next_ready_at can be {}. SortedReply orders the
  // keys, whatever the order written here.
  for (std::string_view v : {"receipt", "payment", "sale", "credit_note", "debit_note", "sales_order"})
    if (TimePoint t = Outbox->NextVoucherReadyAt(v); !IsZero(t)) ready[std::string(v)] = Time(t);
  out["next_ready_at"] = ToOrdered(ready);
  writeJSON(res, 200, ToOrdered(out));
}

// Get reports at two levels: a failed lookup is a 500, while a lookup that worked but found
// nothing is a 404. This handler reads the local outbox and does not ask the hub.
void State::handleQueueItem(Request& req, Response& res) {
  if (!Outbox) return writeError(res, 503, "outbox not initialized");
  auto item = Outbox->Get(req.PathParam("id"));
  if (!item) return writeError(res, 500, item.error().message());
  if (!*item) return writeError(res, 404, "item not found");
  // EncodeItem returns text, which is parsed into json::Ordered so that writeJSON can send it with
  // its key order kept.
  auto j = json::ParseOrdered(outbox::EncodeItem(**item));
  if (!j) return writeError(res, 500, j.error().message());
  writeJSON(res, 200, *j);
}

void State::handleQueueResend(Request& req, Response& res) {
  // A true result means the reply has already been written, so the handler must return without
  // touching res again. Asking before the Outbox check lets a hub handle the resend even where no
  // local outbox is open.
  if (queueActionAtHub("resend", req.PathParam("id"), res)) return;
  if (!Outbox) return writeError(res, 503, "outbox not initialized");
  auto item = Outbox->Requeue(req.PathParam("id"));
  if (!item) return writeError(res, 500, item.error().message());
  // An empty result covers both an unknown ID and an item that is being sent right now, and the
  // two share this reply.
  if (!*item) return writeError(res, 404, "item not found or currently sending");
  json::Ordered j = json::Ordered::object();
  j["success"] = true;
  j["message"] = "Requeued for resend";
  j["message_id"] = (*item)->ID;
  j["status"] = (*item)->Status;
  writeJSON(res, 200, j);
}

void State::handleCancelQueueItem(Request& req, Response& res) {
  if (!Outbox) return writeError(res, 503, "Outbox not initialized");
  std::string id = req.PathParam("id");
  // Checked before the hub is asked, so an empty ID is refused here and never forwarded.
  if (id.empty()) return writeError(res, 400, "Missing item ID");
  if (queueActionAtHub("cancel", id, res)) return;
  if (Status st = Outbox->CancelItem(id); !st) return writeError(res, 500, st.error().message());
  writeJSON(res, 200, Success());
}

// Deletes in a fixed order: revoke on WhatsApp, mark the item deleted, then remove its file. Each
// step runs only if the one before let it through, so an early return leaves the record and the
// file for another try.
void State::handleQueueDelete(Request& req, Response& res) {
  if (!Outbox) return writeError(res, 503, "outbox not initialized");
  std::string id(TrimSpace(req.PathParam("id")));
  if (id.empty()) return writeError(res, 400, "item id is required");
  if (queueActionAtHub("delete", id, res)) return;
  auto got = Outbox->Get(id);
  if (!got) return writeError(res, 500, got.error().message());
  if (!*got) return writeError(res, 404, "item not found");
  const outbox::Item& item = **got;

  // Only a sent item with message IDs has something to revoke. Any other item goes straight to
  // being marked deleted and needs no WhatsApp connection.
  if (item.Status == outbox::kStatusSent && !item.MessageIDs.empty()) {
    if (!Client || !Client->Connected())
      return writeJSON(res, 400,
                       json::Json{{"success", false},
                                  {"message",
                                   "WhatsApp is not connected. Connect WhatsApp in the dashboard to delete messages "
                                   "for everyone."}});
    std::string errors;
    // One item may have gone out as several messages. Each is tried even after a failure, and the
    // request stops only if all failed: with three IDs, two failures still go on to mark the item,
    // three reply with 500.
    size_t failed = 0;
    for (const auto& mid : item.MessageIDs) {
      Status st = Client->RevokeMessage(Context(), item.Recipient, mid);
      if (st) continue;
      ++failed;
      if (!errors.empty()) errors += "; ";
      errors += st.error().message();
    }
    if (failed == item.MessageIDs.size())
      return writeJSON(res, 500,
                       json::Json{{"success", false}, {"message", "Failed to delete message on WhatsApp: " + errors}});
  }

  // The record is marked before the file is removed, so if marking fails the item still has its
  // document.
  if (Status st = Outbox->MarkDeleted(id); !st) return writeError(res, 500, st.error().message());
  if (!item.FilePath.empty()) {
    // The configured folder wins. Without one it is the shared folder on Windows, and "public"
    // under the data directory elsewhere.
    std::string folder = !PublicDocumentsDir.empty() ? PublicDocumentsDir
                         : platform::kIsWindows     ? std::string(kWindowsPublicFolder)
                                                    : PathText(U8Path(DataDir) / "public");
    RemovePublicFile(item.FilePath, folder);
  }
  writeJSON(res, 200, json::Json{{"success", true}, {"message", "Message deleted for everyone"}});
}

void State::handleCancelQueue(Request& req, Response& res) {
  if (!Outbox) return writeError(res, 503, "Outbox not initialized");
  // No body means every voucher type. A body that cannot be read as an object with an optional
  // string "voucher" is refused: a client's mistake must not end the whole queue. Other keys
  // are tolerated.
  std::string voucher;
  // A body that arrived with a read error is sent to the decoder even when its text is empty, so
  // that it is not taken for "no body", which would cancel every type.
  if (!TrimSpace(req.body).empty() || req.body_error) {
    auto body = decodeJSONValue(req, {});
    if (!body) return writeError(res, 400, body.error().message());
    // A JSON null passes and leaves voucher empty, the same as sending no body. Arrays, strings,
    // numbers and booleans are refused.
    if (!body->is_null() && !body->is_object())
      return writeError(res, 400, "invalid json: json: cannot unmarshal " + std::string(body->type_name()) +
                                      " into object");
    if (body->is_object()) {
      if (Status st = json::GetString(*body, "voucher", &voucher); !st)
        return writeError(res, 400, "invalid json: " + st.error().message());
    }
  }
  // Asked after the body has been checked, so a malformed request is refused here and not passed
  // on to the hub.
  if (cancelAllAtHub(voucher, res)) return;
  auto n = Outbox->CancelQueue(voucher);
  if (!n) return writeError(res, 500, n.error().message());
  writeJSON(res, 200, json::Json{{"success", true}, {"canceled", *n}});
}

void State::handleSafetyStatus(Request&, Response& res) {
  if (!Outbox) return writeError(res, 503, "outbox not initialized");
  auto usage = Outbox->DailyUsage();
  auto pause = Outbox->PauseStatus();
  SortedReply out;
  out["daily_sent"] = usage.Count;
  out["daily_limit"] = usage.Figure;
  out["warmup_day"] = usage.Days;
  // Both conditions must hold: a figure of 50 on day 3 is a warm-up, while a figure of 100000 or a
  // day count of 0 is not.
  out["warmup_active"] = usage.Figure < 100000 && usage.Days > 0;
  // A pause ends by the clock alone. Once Until has passed this is false, though pause_reason and
  // paused_until are still written from the stored pause.
  out["paused"] = !IsZero(pause.Until) && now() < pause.Until;
  out["pause_reason"] = pause.Reason;
  if (!IsZero(pause.Until)) out["paused_until"] = FormatRFC3339Seconds(pause.Until, /*utc=*/true);
  out["invalid_count"] = static_cast<int64_t>(Outbox->InvalidNumbers().size());
  out["variation"] = outbox::ToJSON(Outbox->Variation());
  auto quiet = json::ParseOrdered(outbox::EncodeQuietHours(Outbox->QuietHours()));
  // Unreadable quiet hours become {} here so the rest of the status still goes out;
  // handleGetQuietHours replies with 500 in the same case.
  out["quiet_hours"] = quiet ? *quiet : json::Ordered::object();
  writeJSON(res, 200, ToOrdered(out));
}

void State::handleSafetyResume(Request&, Response& res) {
  if (!Outbox) return writeError(res, 503, "outbox not initialized");
  Outbox->Resume();
  writeJSON(res, 200, Success());
}

void State::handleInvalidNumbers(Request&, Response& res) {
  if (!Outbox) return writeError(res, 503, "outbox not initialized");
  json::Ordered numbers = json::Ordered::array();
  for (const auto& n : Outbox->InvalidNumbers()) numbers.push_back(outbox::ToJSON(n));
  SortedReply out;
  // The count must be read before the array is moved into the reply on the next line, since the
  // moved-from array no longer holds the numbers.
  out["count"] = static_cast<int64_t>(numbers.size());
  out["numbers"] = std::move(numbers);
  writeJSON(res, 200, ToOrdered(out));
}

void State::handleGetQuietHours(Request&, Response& res) {
  if (!Outbox) return writeError(res, 503, "outbox not initialized");
  auto quiet = json::ParseOrdered(outbox::EncodeQuietHours(Outbox->QuietHours()));
  if (!quiet) return writeError(res, 500, quiet.error().message());
  writeJSON(res, 200, *quiet);
}

void State::handleSetQuietHours(Request& req, Response& res) {
  if (!Outbox) return writeError(res, 503, "outbox not initialized");
  // Starts from off and zero hours, not from the stored setting, so a body that leaves keys out is
  // not merged with what was saved before.
  outbox::QuietHoursSetting q{.Enabled = false, .StartHour = 0, .EndHour = 0};
  if (Status st = decodeJSON(req, {{"enabled", &q.Enabled}, {"start_hour", &q.StartHour}, {"end_hour", &q.EndHour}});
      !st)
    return writeError(res, 400, st.error().message());
  // A refusal here is replied to as 400, like a body that does not decode, because the values came
  // from the client.
  if (Status st = Outbox->SetQuietHours(q); !st) return writeError(res, 400, st.error().message());
  writeJSON(res, 200, Success());
}

void State::handleResetVariation(Request&, Response& res) {
  if (!Outbox) return writeError(res, 503, "outbox not initialized");
  Outbox->ResetVariation();
  writeJSON(res, 200, Success());
}

void State::handleWhatsAppQR(Request&, Response& res) {
  // dynamic_cast of a null pointer yields null, so a missing client and a client without lifecycle
  // support both end in the 503 below.
  auto* lc = dynamic_cast<whatsapp::LifecycleClient*>(Client.get());
  if (!lc) return writeError(res, 503, kNoLifecycle);
  std::string state(lc->State());
  std::string qr;
  // With no code to show, or one that cannot be encoded, "qr" stays an empty string and the reply
  // is still 200, so the dashboard can go on showing the state.
  if (std::string code = lc->QR(); !code.empty()) {
    auto url = encodeQRDataURL(code);
    if (url) qr = std::move(*url);
    else Logger.Warn("qr: encode failed", {{"err", url.error()}});
  }
  json::Json reply{{"qr", qr}, {"state", state}};
  // StateReporter is a separate, optional interface. A client without it, or with nothing to
  // report, leaves the key out.
  if (auto* sr = dynamic_cast<whatsapp::StateReporter*>(Client.get())) {
    if (std::string detail = sr->StateDetail(); !detail.empty()) reply["state_detail"] = detail;
  }
  writeJSON(res, 200, reply);
}

void State::handleWhatsAppLogout(Request&, Response& res) {
  auto* lc = dynamic_cast<whatsapp::LifecycleClient*>(Client.get());
  if (!lc) return writeError(res, 503, kNoLifecycle);
  // A failed logout stops here, so the reconnect below runs only after the session has been ended.
  if (Status st = lc->Logout(Context()); !st) return writeError(res, 500, st.error().message());
  // A fresh session right away, so the dashboard gets a new pairing code.
  if (Status st = lc->Reconnect(Context()); !st) Logger.Warn("post-logout reconnect failed", {{"err", st.error()}});
  // Success is reported even if the reconnect failed: the logout asked for was done, and the
  // failure is in the log.
  writeJSON(res, 200, Success());
}

void State::handleWhatsAppReconnect(Request&, Response& res) {
  auto* lc = dynamic_cast<whatsapp::LifecycleClient*>(Client.get());
  if (!lc) return writeError(res, 503, kNoLifecycle);
  // Here the reconnect is the whole request, so its failure is a 500 and not just a warning as
  // after a logout.
  if (Status st = lc->Reconnect(Context()); !st) return writeError(res, 500, st.error().message());
  writeJSON(res, 200, Success());
}

void State::handleWhatsAppReset(Request&, Response& res) {
  auto* lc = dynamic_cast<whatsapp::LifecycleClient*>(Client.get());
  if (!lc) return writeError(res, 503, kNoLifecycle);
  if (Status st = lc->Reset(Context()); !st) return writeError(res, 500, st.error().message());
  writeJSON(res, 200, Success());
}

}  // namespace parlevo::httpapi
