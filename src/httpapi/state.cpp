#include "httpapi/state.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "base/beside.hpp"
#include "cluster/forwarder.hpp"
#include "cluster/spool.hpp"
#include "outbox/outbox.hpp"
#include "reminder/engine.hpp"
#include "whatsapp/client.hpp"

namespace parlevo::httpapi {
namespace {

// A hub that drops packets must not hold the caller (Tally's connector gives up at 20 s); on a
// LAN a connection is made in milliseconds.
constexpr auto kHubConnectLimit = std::chrono::seconds(2);

std::string LowerASCII(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Lexical clean: separators unified, empty and "." segments dropped, ".." removing the segment
// before it (never climbing above the root). Returns the root ("c:" or "" for "/"), and segments.
struct CleanPath {
  std::string root;
  std::vector<std::string> segments;
  bool absolute = false;
};

CleanPath Clean(std::string_view path, bool windows) {
  CleanPath out;
  std::string p(path);
  if (windows)
    for (char& c : p)
      if (c == '/') c = '\\';
  const char sep = windows ? '\\' : '/';
  size_t pos = 0;
  if (windows && p.size() >= 2 && p[1] == ':' && std::isalpha(static_cast<unsigned char>(p[0]))) {
    out.root = p.substr(0, 2);
    pos = 2;
  } else if (windows && p.size() >= 2 && p[0] == sep && p[1] == sep) {
    out.root = std::string(2, sep);  // UNC: host and share become the first segments
    out.absolute = true;
    pos = 2;
  }
  if (pos < p.size() && p[pos] == sep) out.absolute = true;
  std::vector<std::string> segs;
  size_t start = pos;
  for (size_t i = pos; i <= p.size(); ++i) {
    if (i < p.size() && p[i] != sep) continue;
    std::string seg = p.substr(start, i - start);
    start = i + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!segs.empty() && segs.back() != "..") segs.pop_back();
      else if (!out.absolute) segs.push_back(seg);
      continue;
    }
    segs.push_back(seg);
  }
  out.segments = std::move(segs);
  return out;
}

}  // namespace

bool InPublicFolder(std::string_view path, std::string_view folder, bool windows) {
  CleanPath p = Clean(path, windows);
  CleanPath f = Clean(folder, windows);
  if (!p.absolute || !f.absolute || LowerASCII(p.root) != LowerASCII(f.root)) return false;
  // Strictly inside: the folder itself is not a file to remove.
  if (p.segments.size() <= f.segments.size()) return false;
  for (size_t i = 0; i < f.segments.size(); ++i)
    if (LowerASCII(p.segments[i]) != LowerASCII(f.segments[i]) || p.segments[i] == "..") return false;
  for (const auto& s : p.segments)
    if (s == "..") return false;
  return true;
}

std::string State::ClusterMode() const {
  std::shared_lock lock(clusterMu);
  return clusterMode.empty() ? std::string(kClusterStandalone) : clusterMode;
}

std::shared_ptr<cluster::Forwarder> State::ClusterForwarder() const {
  std::shared_lock lock(clusterMu);
  return forwarder;
}

void State::SetClusterRuntime(std::string mode, std::shared_ptr<cluster::Forwarder> fwd) {
  std::unique_lock lock(clusterMu);
  clusterMode = std::move(mode);
  forwarder = std::move(fwd);
}

void State::SetDiscoveredHub(const cluster::DiscoveryMessage& m) {
  std::unique_lock lock(discoveredHubMu);
  discoveredHub = m;
}

std::optional<cluster::DiscoveryMessage> State::GetDiscoveredHub() const {
  std::shared_lock lock(discoveredHubMu);
  return discoveredHub;
}

void State::updateOutboxCooldownScale(std::string_view level) {
  if (Outbox) Outbox->SetCooldownScale(CooldownScaleForLevel(level));
}

Result<Queued> State::enqueueOrForward(const Context& ctx, outbox::Item item) {
  if (std::shared_ptr<cluster::Forwarder> fwd = ClusterForwarder()) {
    cluster::IngestRequest req{.Recipient = item.Recipient,
                               .Kind = item.Kind,
                               .Text = item.Text,
                               .Voucher = item.Voucher,
                               .IdempotencyKey = item.IdempotencyKey};
    if (ClusterSpool) return forwardOrSpool(ctx, *fwd, std::move(req), std::move(item));
    // The hub owns the send; a failure is the caller's to see, nothing is queued here.
    cluster::ForwardResult r = fwd->Forward(ctx, std::move(req), item.FilePath);
    if (r.error) return Fail(*r.error);
    Queued q{.message_id = r.response->MessageID, .status = r.response->Status};
    trackForwarded(std::move(item), q);
    return q;
  }
  if (ClusterMode() == kClusterSpoke) return Fail("spoke mode: hub not reachable; check hub IP and pairing in dashboard");
  if (!Outbox) return Fail("outbox not initialized");
  ASSIGN_OR_RETURN(outbox::Item stored, Outbox->Enqueue(std::move(item)));
  return Queued{.message_id = stored.ID, .status = stored.Status};
}

void State::trackForwarded(outbox::Item copy, const Queued& q) {
  if (!Outbox) return;
  if (!q.message_id.empty()) copy.ID = q.message_id;
  copy.Status = q.status.empty() ? std::string(outbox::kStatusForwarded) : q.status;
  (void)Outbox->EnqueueTrackingNamed(std::move(copy));
}

Result<outbox::Item> State::queueFromService(const Context& ctx, outbox::Item item) {
  if (!ClusterForwarder() && ClusterMode() != kClusterSpoke) {
    if (!Outbox) return Fail("outbox not initialized");
    return Outbox->Enqueue(std::move(item));
  }
  outbox::Item sent = item;
  ASSIGN_OR_RETURN(Queued q, enqueueOrForward(ctx, std::move(item)));
  sent.ID = q.message_id;
  sent.Status = q.status;
  sent.CreatedAt = SystemNow();
  if (q.status == cluster::kStatusWaitingForHub && ClusterSpool) {
    if (auto waiting = ClusterSpool->Load(q.message_id)) sent.CreatedAt = waiting->AcceptedAt;
  } else if (Outbox && !q.message_id.empty()) {
    // The tracking copy: the first one when the hub already had the key.
    if (auto copy = Outbox->Get(q.message_id); copy && *copy) return std::move(**copy);
  }
  return sent;
}

void State::WireReminders() {
  if (Reminders) Reminders->Enqueue = [this](outbox::Item item) { return queueFromService(Context(), std::move(item)); };
}

Result<Queued> State::forwardOrSpool(const Context& ctx, const cluster::Forwarder& fwd, cluster::IngestRequest req,
                                     outbox::Item item) {
  if (!item.FilePath.empty() && req.FileName.empty()) {
    // Split by hand: the path is UTF-8 text, whatever the host's code page.
    const size_t sep = item.FilePath.find_last_of("\\/");
    req.FileName = sep == std::string::npos ? item.FilePath : item.FilePath.substr(sep + 1);
  }
  const std::vector<cluster::SpooledFile> files = cluster::ForwardedFiles(item.FilePath);
  // Straight to the hub while nothing waits for it; a send must not overtake the waiting ones.
  if (ClusterSpool->Names().empty()) {
    // This PC's copy is stored, and flushed, while the hub takes the send: under the ID proposed
    // to the hub, and "pending" as a new item is there. Should this PC stop before the answer,
    // the copy learns its fate from the status sync like any other.
    std::optional<outbox::Item> early;
    std::optional<Beside> storing;
    if (Outbox) {
      req.MessageID = Outbox->NewID();
      outbox::Item copy = item;
      copy.ID = req.MessageID;
      copy.Status = std::string(outbox::kStatusPending);
      storing.emplace([this, &early, copy = std::move(copy)]() mutable {
        auto stored = Outbox->EnqueueTrackingUnsynced(std::move(copy));
        if (stored && Outbox->Sync()) early = std::move(*stored);
      });
    }
    cluster::ForwardResult r = fwd.ForwardFiles(ctx, req, files, kHubConnectLimit);
    storing.reset();
    // Not ours: the copy this key already had, from an earlier send of it.
    const bool ours = early && early->ID == req.MessageID;
    if (r.response && !r.error) {
      Queued q{.message_id = r.response->MessageID, .status = r.response->Status};
      if (early && q.message_id == early->ID && (!ours || q.status == outbox::kStatusPending)) return q;
      // The hub gave another ID or status (a hub from before proposals, a key it already had).
      if (ours) (void)Outbox->Withdraw(early->ID);
      trackForwarded(item, q);
      return q;
    }
    if (ours) (void)Outbox->Withdraw(early->ID);
    if (r.http_status >= 400 && r.http_status < 500 && r.error) return Fail(*r.error);  // the hub refused it
    if (r.http_status == 0 && r.error && !r.error->message().starts_with("cluster: hub unreachable") &&
        !r.error->message().starts_with("cluster: bad hub response"))
      return Fail(*r.error);  // the files could not be read: nothing the hub could help with
  }
  // A retry of a send that still waits (same idempotency key) is the same send.
  if (std::optional<std::string> name = ClusterSpool->FindKey(req.IdempotencyKey))
    return Queued{.message_id = *name, .status = std::string(cluster::kStatusWaitingForHub)};
  // The hub did not answer: keep the send on disk and let the forwarding loop hand it over.
  ASSIGN_OR_RETURN(std::string name, ClusterSpool->Put(req, item.FilePath, files, SystemNow()));
  ClusterSpool->Notify();
  return Queued{.message_id = name, .status = std::string(cluster::kStatusWaitingForHub)};
}

SessionView State::sessionView() const {
  SessionView v;
  if (!Client) return v;
  v.present = true;
  v.connected = Client->Connected();
  if (auto* lc = dynamic_cast<whatsapp::LifecycleClient*>(Client.get())) {
    v.lifecycle = true;
    v.qr = lc->QR();
  }
  if (auto* sr = dynamic_cast<whatsapp::StateReporter*>(Client.get())) v.detail = sr->StateDetail();
  return v;
}

void State::restartAfterReply(std::string_view warning) {
  auto exit_fn = Exit ? Exit : [](int code) {
    std::fflush(nullptr);
    std::_Exit(code);
  };
  // The reply is written when the handler returns; the task outlives the request on purpose.
  std::thread([exit_fn, delay = RestartDelay, logger = Logger, msg = std::string(warning)] {
    std::this_thread::sleep_for(delay);
    logger.Warn(msg);
    exit_fn(1);
  }).detach();
}

}  // namespace parlevo::httpapi
