/*
 * Keeps the hub's identity, decides which request bodies are read, and answers spokes that pair,
 * ping or manage the items they forwarded. A request first meets Gate, which judges it by its
 * headers and reserves memory for its body; Middleware then authenticates the whole request, runs
 * the handler and signs the reply. Pairing works without a signature, so a throttle keyed by
 * source address guards it instead. Queue handlers have no session: they recognise a spoke's items
 * by the key prefix derived from the request's nonce. The body budgets and the pairing tables are
 * shared between threads, each under its own mutex.
 */
#include "cluster/hub.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>
#include <system_error>

#include "base/file.hpp"
#include "base/json.hpp"
#include "base/random.hpp"
#include "base/strings.hpp"
#include "cluster/forwarder.hpp"
#include "cluster/wire.hpp"
#include "loopback/http/reply.hpp"
#include "loopback/sign.hpp"
#include "outbox/outbox.hpp"

namespace parlevo::cluster {
namespace {

namespace fs = std::filesystem;
using loopback::Request;
using loopback::Response;

// Applied twice: Gate refuses a longer declared body, and HandlePair cuts whatever arrives to this
// size before parsing it.
constexpr size_t kMaxPairBody = 4096;
constexpr size_t kMaxSyncBody = 1 << 20;
constexpr int64_t kListLimit = 50;
constexpr int64_t kListScan = 2000;  // recent items looked through for a spoke's own
// The error text in HandleSyncStatuses spells this number out, so the two must change together.
constexpr size_t kMaxSyncIDs = 200;

// Wrong pairing codes: this many within the window lock pairing; each further lockout in a row
// lasts twice as long as the one before, up to the cap.
constexpr size_t kPairFailuresAllowed = 5;
constexpr auto kPairFailureWindow = std::chrono::minutes(1);
// With doubling, lockouts in a row last 30, 60, 120, 240, 480, 960 and 1920 seconds; the eighth
// would be 3840 and is held at the cap of 3600.
constexpr Duration kFirstLockout = std::chrono::seconds(30);
constexpr Duration kMaxLockout = std::chrono::hours(1);
constexpr auto kPairGlobalWindow = std::chrono::hours(1);
// Bounds the memory that many different addresses can take up in pairSources.
constexpr size_t kPairSourcesKept = 4096;

void ReplyError(Response& res, int status, std::string_view text) {
  loopback::writeJSON(res, status, json::Ordered{{"error", std::string(text)}});
}

// CRYPTO_memcmp takes the same time wherever the first difference lies, so timing does not tell
// how many leading characters were right. It needs equal lengths, hence the size check before it.
bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string IdentityPath(const std::string& data_dir) { return PathText(U8Path(data_dir) / "hub_secret.json"); }

// Each way the file can be unusable comes back as an error, and loadOrCreateHubIdentity answers
// any of them with a new identity. A check added here therefore also decides when spokes have to
// pair again.
Result<HubIdentity> ReadIdentity(const std::string& data_dir) {
  ASSIGN_OR_RETURN(std::string text, ReadFile(IdentityPath(data_dir)));
  ASSIGN_OR_RETURN(json::Json j, json::Parse(text));
  if (!j.is_object()) return Fail("not an object");
  std::string secret_hex, code;
  RETURN_IF_ERROR(json::GetString(j, "cluster_secret", &secret_hex));
  RETURN_IF_ERROR(json::GetString(j, "pairing_code", &code));
  if (secret_hex.empty() || code.empty()) return Fail("incomplete");
  ASSIGN_OR_RETURN(std::string secret, loopback::HexDecode(secret_hex));
  if (secret.empty()) return Fail("empty secret");
  return HubIdentity{.Secret = std::move(secret), .PairingCode = std::move(code)};
}

// The first path element of p below dir, or "" when p is not inside dir.
std::string EntryBelow(const fs::path& dir, const std::string& p) {
  if (p.empty()) return "";
  // Works on the text of the paths without touching the disk, so dir must already be normalized.
  // With dir "/d/staging", "/d/staging/ab/x.pdf" gives "ab", "/d/other/x.pdf" starts with ".." and
  // gives "", and the folder itself is "." and gives "".
  fs::path rel = U8Path(p).lexically_normal().lexically_relative(dir);
  if (rel.empty() || rel.begin() == rel.end()) return "";
  std::string first = PathText(*rel.begin());
  if (first == ".." || first == ".") return "";
  return first;
}

}  // namespace

// The closing colon matters: without it the prefix of spoke "a1" would also match the items of
// spoke "a12". A nonce without a name yields "spoke::". The result identifies the sender only once
// the request's signature has been checked, since the nonce is read straight from the header.
std::string SpokeKeyPrefix(const loopback::Request& req) {
  return "spoke:" + SpokeOfNonce(req.Header(loopback::kNonceHeader)) + ":";
}

// The time is fixed at zero so that both sides compute the same value from the nonce and target
// alone; the target takes the place of the body.
std::string PingProof(std::string_view secret, std::string_view nonce, std::string_view target) {
  return loopback::Sign(secret, "PROOF", "/api/cluster/ping", nonce, FromUnixSeconds(0), target);
}

// The status travels in the timestamp argument, 200 as the time 200 seconds, so a reply whose
// status was changed on the way no longer matches its signature.
std::string ReplySignature(std::string_view secret, std::string_view path, std::string_view nonce, int status,
                           std::string_view body) {
  return loopback::Sign(secret, "REPLY", path, nonce, FromUnixSeconds(status), body);
}

// Six characters out of 32 give 2^30, about 1.07 billion, codes. HandlePair turns typed letters
// into capitals before comparing, so the alphabet must not gain lower-case letters.
Result<std::string> generatePairingCode() {
  std::string code;
  for (int i = 0; i < 6; ++i) {
    // 256 is a multiple of 32, so a byte's low five bits are uniform.
    uint8_t b = 0;
    // A failing random source ends the whole call, so no code is ever built from the zero that b
    // starts with.
    RETURN_IF_ERROR(random::CryptoBytes(std::span<uint8_t>(&b, 1)));
    code += kPairingAlphabet[b % kPairingAlphabet.size()];
  }
  return code;
}

Result<HubIdentity> loadOrCreateHubIdentity(const std::string& data_dir) {
  if (auto id = ReadIdentity(data_dir)) return *id;
  ASSIGN_OR_RETURN(std::string secret, loopback::GenerateSecret());
  ASSIGN_OR_RETURN(std::string code, generatePairingCode());
  json::Ordered j = json::Ordered::object();
  // Stored as hex because raw secret bytes need not be valid JSON text; ReadIdentity decodes it
  // again.
  j["cluster_secret"] = loopback::HexEncode(secret);
  j["pairing_code"] = code;
  // The identity must be on file before it is returned: a secret handed to spokes but not saved
  // would be replaced at the next start, and their signatures would stop matching. Mode 0600
  // limits the file to its owner where the platform honours modes.
  if (Status st = WriteFileAtomic(IdentityPath(data_dir), json::EncodeIndent(j), 0600); !st)
    return Fail(Wrap(st.error(), "cluster: persist hub identity"));
  return HubIdentity{.Secret = std::move(secret), .PairingCode = std::move(code)};
}

// Bytes of request bodies held at once. A request reserves what it declares before its body is
// read and gives it back once answered.
struct Hub::Budget {
  explicit Budget(int64_t cap) : cap(cap) {}
  const int64_t cap;
  mutable std::mutex mu;
  int64_t used = 0;  // guarded by mu
  int64_t peak = 0;  // guarded by mu

  // Never waits: it returns null when n does not fit, and otherwise a token whose release gives
  // the bytes back. With a cap of 256 MiB, four bodies of 64 MiB fill the budget and a fifth is
  // turned away until one of them is answered.
  std::shared_ptr<void> Reserve(const std::shared_ptr<Budget>& self, int64_t n) {
    {
      // The lock ends with this block, before the token is built. If building the shared_ptr
      // throws, it runs the deleter, which takes the same mutex and would deadlock.
      std::lock_guard lock(mu);
      if (used + n > cap) return nullptr;
      used += n;
      peak = std::max(peak, used);
    }
    // The token owns no memory; its pointer only has to be non-null so that callers can test it.
    // The deleter captures self, which keeps the budget alive for tokens that outlast the hub.
    return std::shared_ptr<void>(self.get(), [self, n](void*) {
      std::lock_guard lock(self->mu);
      self->used -= n;
    });
  }
};

// Members are initialized in the order of their declaration, and Secret is declared ahead of auth,
// which reads it. The clock is copied rather than moved into now_ because auth still needs it.
Hub::Hub(HubIdentity identity, std::string staging_dir, outbox::Outbox* box, parlevo::Logger logger, Clock now)
    : Secret(std::move(identity.Secret)),
      PairingCode(std::move(identity.PairingCode)),
      StagingDir(std::move(staging_dir)),
      Outbox(box),
      Logger(std::move(logger)),
      now_(now),
      // The nonce memory starts empty, so nothing signed before this hub existed is taken.
      auth(Secret, now, kHubMaxBody, FromUnixSeconds(UnixSeconds(now ? now() : SystemNow()))),
      verifiedBodies_(std::make_shared<Budget>(kHubBodyBudget)),
      unverifiedBodies_(std::make_shared<Budget>(kUnverifiedBudget)) {}

Result<std::shared_ptr<Hub>> NewHub(const std::string& data_dir, outbox::Outbox* box, Logger logger, Clock now) {
  ASSIGN_OR_RETURN(HubIdentity id, loadOrCreateHubIdentity(data_dir));
  std::string staging = PathText(U8Path(data_dir) / "staging");
  std::error_code ec;
  // An existing folder is no error here, so this runs unchanged at every start.
  fs::create_directories(U8Path(staging), ec);
  if (ec) return Fail(Wrap(Error("mkdir " + staging + ": " + ec.message()), "cluster: create staging dir"));
  auto hub = std::make_shared<Hub>(std::move(id), std::move(staging), box, std::move(logger), std::move(now));
  if (box) hub->RecoverStaged();
  return hub;
}

loopback::Handler Hub::Middleware(loopback::Handler next) {
  loopback::Handler inner = auth.Middleware(std::move(next));
  // The handler holds a plain pointer to the hub, so the hub must outlive the server that calls
  // it.
  return [this, inner = std::move(inner)](Request& req, Response& res) {
    if (loopback::BodyStream* body = req.body_stream) {
      // Cleared so that the handlers behind this see an ordinary request with its body in
      // req.body.
      req.body_stream = nullptr;
      std::string piece(kStreamPiece, '\0');
      while (body->Remaining() > 0) {
        auto n = body->Read(piece.data(), piece.size());
        // A read error does not end the request here: it is noted in body_error and the chain
        // still runs, so the reply is signed like any other.
        if (!n) {
          req.body_error = n.error();
          break;
        }
        // Checked before the append, so the collected body never grows past the limit.
        if (req.body.size() + *n > static_cast<size_t>(kHubMaxBody)) {
          req.body_error = Error(loopback::kErrBodyTooLarge);
          break;
        }
        req.body.append(piece.data(), *n);
      }
    }
    inner(req, res);
    // Has to come last, because the signature covers the final status and body; a change made
    // afterwards would no longer match it.
    signReply(req, res);
  };
}

void Hub::signReply(const Request& req, Response& res) const {
  if (std::string nonce = req.Header(loopback::kNonceHeader); !nonce.empty())
    res.SetHeader(kReplySignatureHeader, ReplySignature(Secret, req.path, nonce, res.status, res.body));
}

// Runs before the body is read. The order is deliberate: pairing and routes without a body are
// settled first, then the headers are checked, and memory is reserved last, so a request refused
// earlier takes nothing from the budgets.
loopback::BodyGate Hub::Gate(const Request& req) {
  auto refuse = [](int status, std::string content_type, std::string body) {
    Response r;
    r.Set(status, std::move(content_type), std::move(body));
    return loopback::BodyGate{.refuse = std::move(r)};
  };
  int64_t declared = -1;  // unknown (chunked)
  if (std::string length = req.Header("Content-Length"); !length.empty()) {
    // stoll throws both for text without a leading number and for a value beyond 64 bits; either
    // one is answered with 400.
    try {
      declared = std::stoll(length);
    } catch (...) {
      return refuse(400, "text/plain; charset=utf-8", "invalid Content-Length\n");
    }
  }
  if (req.path == "/api/cluster/pair") {
    // An undeclared length is -1 and passes this test; max_body below is what limits such a body.
    if (declared > static_cast<int64_t>(kMaxPairBody)) {
      Response r;
      ReplyError(r, 400, "invalid json");
      return loopback::BodyGate{.refuse = std::move(r)};
    }
    return {.max_body = static_cast<int64_t>(kMaxPairBody)};
  }
  if (!req.path.starts_with("/api/cluster/") || req.path == "/api/cluster/ping") {
    // No route here takes a body; the router answers once the (empty) body is in.
    if (declared != 0 && declared != -1) return refuse(413, "text/plain; charset=utf-8", "request body too large\n");
    return {.max_body = 0};
  }
  // Signed when the request has a nonce, so that a spoke can tell its hub's refusal from one made
  // up by something else on the network.
  auto unauthorized = [&](const Error& e) {
    Response r;
    r.Set(401, "text/plain; charset=utf-8", e.message() + "\n");
    signReply(req, r);
    return loopback::BodyGate{.refuse = std::move(r)};
  };
  if (Status st = auth.precheck(req); !st) return unauthorized(st.error());
  // A body whose digest came ahead is from a holder of the secret; one without it is read only
  // as far as a small limit, from a small budget, before its signature can be checked.
  const bool verified = !req.Header(loopback::kContentDigestHeader).empty();
  // 64 MiB when the digest came ahead, 1 MiB otherwise. A chunked body gets past the next test
  // with -1 and is held to the limit by max_body.
  const int64_t limit = verified ? kHubMaxBody : kUnverifiedMaxBody;
  if (declared > limit)
    return unauthorized(Wrap(Error(loopback::kErrBodyTooLarge), std::string(loopback::kErrReadBody.text)));
  // A raw send of known length signed ahead is read as it arrives, in pieces of bounded size.
  const bool stream = verified && declared >= 0 && req.path == "/api/cluster/ingest" &&
                      req.Header("Content-Type").starts_with(kRawIngestType);
  const auto& budget = verified ? verifiedBodies_ : unverifiedBodies_;
  // Reserves what the body can occupy at one time. A raw send of 30 MiB reserves 320 KiB, one
  // piece of head and four of data at 64 KiB each; the same size as JSON reserves all 30 MiB; a
  // chunked body reserves its whole limit, as its size is unknown.
  std::shared_ptr<void> hold =
      budget->Reserve(budget, stream ? std::min(declared, kStreamedBodyHold) : declared >= 0 ? declared : limit);
  if (!hold) {
    Response r;
    ReplyError(r, 503, "hub busy; try again shortly");
    r.SetHeader("Retry-After", "2");
    return loopback::BodyGate{.refuse = std::move(r)};
  }
  // The reservation travels with the gate's answer and lasts until the last copy of hold is
  // dropped.
  return {.max_body = limit, .hold = std::move(hold), .stream = stream};
}

int64_t Hub::PeakBodyBytes() const {
  int64_t total = 0;
  // The two peaks may have come at different moments, so their sum can exceed what was ever held
  // at once.
  for (const auto& b : {verifiedBodies_, unverifiedBodies_}) {
    std::lock_guard lock(b->mu);
    total += b->peak;
  }
  return total;
}

// Takes the later of two locks, the shared hourly bound and the source's own lockout. It is also
// the place where pairGlobal sheds entries older than an hour.
int64_t Hub::pairingLockedFor(const std::string& source, TimePoint t) {
  std::lock_guard lock(pairMu);
  TimePoint until = kZeroTime;
  while (!pairGlobal.empty() && pairGlobal.front() <= t - kPairGlobalWindow) pairGlobal.pop_front();
  // Pairing reopens when the oldest counted failure leaves the window: if that one came at 10:00
  // and it is now 10:20, the wait is 2400 seconds.
  if (pairGlobal.size() >= kPairGlobalFailuresPerHour) until = pairGlobal.front() + kPairGlobalWindow;
  if (auto it = pairSources.find(source); it != pairSources.end()) until = std::max(until, it->second.lockedUntil);
  if (t >= until) return 0;
  // Rounded up because 0 means "not locked": with 0.2 seconds left the caller must get 1.
  return std::chrono::ceil<std::chrono::seconds>(until - t).count();
}

void Hub::recordPairingFailure(const std::string& source, TimePoint t) {
  std::lock_guard lock(pairMu);
  // Counted before the table is consulted, so a wrong code from a source that finds no room there
  // still weighs on the hourly bound.
  pairGlobal.push_back(t);
  if (pairSources.size() >= kPairSourcesKept && !pairSources.count(source)) {
    // Forget sources that are neither locked nor recently wrong; the global bound still holds.
    std::erase_if(pairSources, [&](const auto& e) {
      return e.second.lockedUntil <= t && (e.second.failures.empty() || e.second.failures.back() <= t - kPairFailureWindow);
    });
    if (pairSources.size() >= kPairSourcesKept) return;
  }
  PairSource& src = pairSources[source];
  while (!src.failures.empty() && src.failures.front() <= t - kPairFailureWindow) src.failures.pop_front();
  src.failures.push_back(t);
  if (src.failures.size() < kPairFailuresAllowed) return;
  // The length stays in the entry after the lockout has run out, so the next five wrong codes
  // double it. It starts over once the entry is erased, by a right code or by the clean-up above.
  src.lockout = src.lockout == Duration{} ? kFirstLockout : std::min<Duration>(src.lockout * 2, kMaxLockout);
  src.lockedUntil = t + src.lockout;
  // Gives the source a full set of five attempts after the lockout instead of locking it again at
  // the first wrong code.
  src.failures.clear();
}

// Drops the remembered lockout length along with the failures; the hourly count of all sources
// stays as it is.
void Hub::resetPairingFailures(const std::string& source) {
  std::lock_guard lock(pairMu);
  pairSources.erase(source);
}

void Hub::HandlePair(Request& req, Response& res) {
  const TimePoint t = now();
  const std::string source = req.remote_addr;
  // Guessing the code is the only way in, so attempts are rationed per address, right ones
  // included, and all addresses together stay within an hourly bound.
  if (int64_t wait = pairingLockedFor(source, t); wait > 0) {
    Logger.Warn("cluster: pairing throttled", {{"remote", req.remote_addr}});
    res.SetHeader("Retry-After", std::to_string(wait));
    return ReplyError(res, 429, "too many pairing attempts; try again in " + std::to_string(wait) + " seconds");
  }
  std::string_view body(req.body);
  // A longer body is cut, not refused here; JSON broken by the cut then fails to parse and gets
  // the 400 below.
  if (body.size() > kMaxPairBody) body = body.substr(0, kMaxPairBody);
  auto j = json::Parse(body);
  std::string code;
  if (!j || !j->is_object() || !json::GetString(*j, "pairing_code", &code)) return ReplyError(res, 400, "invalid json");
  code = std::string(TrimASCIISpace(code));
  // Codes are drawn from capitals and digits, so one typed in small letters is accepted too.
  for (char& c : code)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (!ConstantTimeEqual(code, PairingCode)) {
    recordPairingFailure(source, t);
    Logger.Warn("cluster: pairing attempt with wrong code", {{"remote", req.remote_addr}});
    return ReplyError(res, 401, "wrong pairing code");
  }
  resetPairingFailures(source);
  // Each pairing draws a new name. A spoke that pairs again gets a new key prefix with it, and
  // items it forwarded under the old name no longer count as its own.
  auto spoke = random::CryptoHex(8);
  if (!spoke) return ReplyError(res, 500, "pairing failed");
  Logger.Info("cluster: spoke paired", {{"remote", req.remote_addr}, {"spoke", *spoke}});
  loopback::writeJSON(res, 200, json::Ordered{{"cluster_secret", loopback::HexEncode(Secret)}, {"spoke_id", *spoke}});
}

void Hub::HandlePing(Request& req, Response& res) {
  // The status is 200 with or without a proof, so the plain health check works unsigned; a
  // challenge that fails shows only in the missing proof header.
  res.status = 200;
  const std::string target = req.Header(kChallengeHeader);
  if (target.empty() || target.size() > 256) return;
  // The challenge is signed like a request whose body is the address dialled.
  Request signed_req = req;
  signed_req.body = target;
  signed_req.body_error.reset();
  if (Status st = auth.authenticate(signed_req); !st) return;
  if (target != req.local_addr + ":" + std::to_string(req.local_port)) {
    Logger.Warn("cluster: challenge for another address refused", {{"remote", req.remote_addr}, {"target", target}});
    return;
  }
  // Bound to the nonce of this challenge, so a proof recorded earlier does not answer a later one.
  res.SetHeader(kProofHeader, PingProof(Secret, req.Header(loopback::kNonceHeader), target));
}

void Hub::HandleQueueStats(Request&, Response& res) {
  auto st = Outbox->Stats();
  if (!st) return ReplyError(res, 500, st.error().message());
  loopback::writeJSON(res, 200,
                     json::Ordered{{"pending", st->Pending}, {"sending", st->Sending}, {"sent", st->Sent}, {"dead", st->Dead}});
}

void Hub::HandleQueueList(Request& req, Response& res) {
  // A spoke sees the items it forwarded, nothing of the hub's own or of other spokes.
  auto items = Outbox->List(kListScan);
  if (!items) return ReplyError(res, 500, items.error().message());
  const std::string prefix = SpokeKeyPrefix(req);
  json::Ordered list = json::Ordered::array();
  for (const auto& it : *items) {
    // Filtered before the limit is tested, so items of others do not use up the 50 places.
    if (!it.IdempotencyKey.starts_with(prefix)) continue;
    if (list.size() >= static_cast<size_t>(kListLimit)) break;
    auto j = json::ParseOrdered(outbox::EncodeItem(it));
    // An item that cannot be parsed back is left out rather than failing the whole list.
    if (j) list.push_back(std::move(*j));
  }
  loopback::writeJSON(res, 200, json::Ordered{{"items", std::move(list)}});
}

void Hub::HandleSyncStatuses(Request& req, Response& res) {
  std::string_view body(req.body);
  if (body.size() > kMaxSyncBody) body = body.substr(0, kMaxSyncBody);
  auto j = json::Parse(body);
  if (!j || !j->is_object()) return ReplyError(res, 400, "invalid json");
  std::vector<std::string> ids;
  // A missing or null "ids" leaves the list empty and is refused by the count check below.
  if (auto it = j->find("ids"); it != j->end() && !it->is_null()) {
    if (!it->is_array()) return ReplyError(res, 400, "invalid json");
    for (const auto& v : *it) {
      if (!v.is_string()) return ReplyError(res, 400, "invalid json");
      ids.push_back(v.get<std::string>());
    }
  }
  if (ids.empty() || ids.size() > kMaxSyncIDs) return ReplyError(res, 400, "ids: 1-200 required");
  std::vector<SyncStatusItem> out;
  const std::string prefix = SpokeKeyPrefix(req);
  for (const std::string& id : ids) {
    auto got = Outbox->Get(id);
    // Unknown items, failed lookups and items of other spokes are all skipped in silence, so the
    // answer may be shorter than the question, or empty. An ID asked for twice is answered twice.
    if (!got || !*got || !(*got)->IdempotencyKey.starts_with(prefix)) continue;
    out.push_back({.ID = (*got)->ID, .Status = (*got)->Status, .LastError = (*got)->LastError});
  }
  res.Set(200, "application/json", EncodeSyncItems(out) + "\n");
}

void Hub::HandleQueueAction(const std::string& action, Request& req, Response& res) {
  auto reply = [&](int status, json::Ordered j) { loopback::writeJSON(res, status, j); };
  // Passes the item's status along where it is known, so the spoke learns why the action did not
  // apply.
  auto refuse = [&](int status, std::string error, std::string item_status = "") {
    json::Ordered j{{"success", false}, {"error", std::move(error)}};
    if (!item_status.empty()) j["status"] = item_status;
    reply(status, std::move(j));
  };
  auto j = json::Parse(std::string_view(req.body).substr(0, kMaxSyncBody));
  if (!j || !j->is_object()) return refuse(400, "invalid json");
  const std::string prefix = SpokeKeyPrefix(req);

  if (action == "cancel-all") {
    std::string voucher;
    if (!json::GetString(*j, "voucher", &voucher)) return refuse(400, "invalid json");
    auto items = Outbox->Unfinished();
    if (!items) return refuse(500, items.error().message());
    int64_t canceled = 0;
    for (const outbox::Item& it : *items) {
      if (!it.IdempotencyKey.starts_with(prefix)) continue;
      // An empty voucher or "all" selects every type; other values are compared without regard to
      // ASCII case.
      if (!voucher.empty() && voucher != "all" && ASCIILower(it.Voucher) != ASCIILower(voucher)) continue;
      // An item that cannot be canceled does not stop the rest; it is just not counted.
      if (Outbox->CancelItem(it.ID)) ++canceled;
    }
    return reply(200, json::Ordered{{"success", true}, {"canceled", canceled}});
  }

  std::string id;
  if (!json::GetString(*j, "id", &id) || id.empty()) return refuse(400, "id is required");
  auto got = Outbox->Get(id);
  if (!got) return refuse(500, got.error().message());
  if (!*got || !(*got)->IdempotencyKey.starts_with(prefix)) return refuse(404, "item not found at the hub");
  const outbox::Item item = **got;
  // Taken from the copy read above. The item may move on before the outbox is called, which is why
  // the results of those calls are checked as well.
  const bool unsent = item.Status == outbox::kStatusPending || item.Status == outbox::kStatusSending;

  if (action == "cancel") {
    if (!unsent) return refuse(409, "already " + item.Status + " at the hub; nothing to cancel", item.Status);
    if (Status st = Outbox->CancelItem(id); !st) return refuse(500, st.error().message());
    return reply(200, json::Ordered{{"success", true}, {"status", outbox::kStatusDead}, {"message", "Canceled at the hub"}});
  }
  if (action == "resend") {
    auto again = Outbox->Requeue(id);
    if (!again) return refuse(500, again.error().message());
    // An empty result, as opposed to an error, means the item is being sent right now.
    if (!*again) return refuse(409, "currently sending at the hub; try again shortly", item.Status);
    return reply(200, json::Ordered{{"success", true}, {"status", (*again)->Status}, {"message", "Requeued at the hub"}});
  }
  if (action == "delete") {
    std::string message = "Deleted at the hub before it was sent";
    if (item.Status == outbox::kStatusSent && !item.MessageIDs.empty()) {
      if (!Revoke) return refuse(503, "WhatsApp is not available at the hub; nothing was deleted", item.Status);
      // Revoking comes before MarkDeleted: if it fails, the item keeps its status at the hub and
      // the spoke can try the delete again.
      if (Status st = Revoke(item); !st)
        return refuse(502, "Failed to delete message on WhatsApp: " + st.error().message(), item.Status);
      message = "Message deleted for everyone";
    } else if (item.Status == outbox::kStatusSent) {
      message = "Marked deleted at the hub; WhatsApp reported no message to revoke";
    } else if (!unsent) {
      message = "Removed at the hub; nothing had been delivered";
    }
    if (Status st = Outbox->MarkDeleted(id); !st) return refuse(500, st.error().message());
    return reply(200, json::Ordered{{"success", true}, {"status", outbox::kStatusDeleted}, {"message", message}});
  }
  refuse(404, "unknown action");
}

void Hub::SweepStaging(Duration max_age) {
  std::error_code ec;
  fs::directory_iterator it(U8Path(StagingDir), ec);
  if (ec) return;
  // A document may wait in the queue longer than the age limit (quiet hours, a long weekend, a
  // pause); its files must still be there when its turn comes.
  std::set<std::string> in_use;
  bool know_in_use = false;
  const fs::path staging = U8Path(StagingDir).lexically_normal();
  // last_write_time reports in the file clock, so the cutoff has to be taken from that clock too.
  const auto cutoff = std::chrono::file_clock::now() - max_age;
  for (const fs::directory_entry& e : it) {
    std::error_code e_ec;
    auto mtime = e.last_write_time(e_ec);
    // An entry whose age cannot be read is kept.
    if (e_ec || mtime >= cutoff) continue;
    if (!know_in_use) {
      // Asked at the first old entry and at most once per sweep, so a folder with nothing old
      // costs no query. Without an outbox no entry counts as in use.
      auto items = Outbox ? Outbox->Unfinished() : Result<std::vector<outbox::Item>>(std::vector<outbox::Item>{});
      if (!items) return;  // unsure what is still needed: keep everything until the next sweep
      for (const auto& item : *items)
        if (std::string entry = EntryBelow(staging, item.FilePath); !entry.empty()) in_use.insert(entry);
      know_in_use = true;
    }
    // in_use holds names directly below staging, so one waiting file protects the whole folder it
    // lies in.
    if (in_use.count(PathText(e.path().filename()))) continue;
    // A failed removal is ignored; what is left is met again by the next sweep.
    fs::remove_all(e.path(), e_ec);
  }
}

}  // namespace parlevo::cluster
