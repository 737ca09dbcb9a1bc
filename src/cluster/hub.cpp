#include "cluster/hub.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <system_error>

#include "base/base64.hpp"
#include "base/file.hpp"
#include "base/json.hpp"
#include "base/random.hpp"
#include "base/strings.hpp"
#include "cluster/forwarder.hpp"
#include "cluster/wire.hpp"
#include "loopback/http/reply.hpp"
#include "loopback/sign.hpp"
#include "outbox/outbox.hpp"
#include "outbox/recipient.hpp"
#include "platform/os/os.hpp"

namespace parlevo::cluster {
namespace {

namespace fs = std::filesystem;
using loopback::Request;
using loopback::Response;

constexpr size_t kMaxPairBody = 4096;
constexpr size_t kMaxSyncBody = 1 << 20;
constexpr int64_t kListLimit = 50;
constexpr int64_t kListScan = 2000;  // recent items looked through for a spoke's own
constexpr size_t kMaxSyncIDs = 200;

// Wrong pairing codes: this many within the window lock pairing; each further lockout in a row
// lasts twice as long as the one before, up to the cap.
constexpr size_t kPairFailuresAllowed = 5;
constexpr auto kPairFailureWindow = std::chrono::minutes(1);
constexpr Duration kFirstLockout = std::chrono::seconds(30);
constexpr Duration kMaxLockout = std::chrono::hours(1);
constexpr auto kPairGlobalWindow = std::chrono::hours(1);
constexpr size_t kPairSourcesKept = 4096;
constexpr size_t kMaxStagedName = 200;

void Reply(Response& res, int status, const IngestResponse& r) {
  res.Set(status, "application/json", EncodeIngestResponse(r) + "\n");
}

void ReplyError(Response& res, int status, std::string_view text) {
  loopback::writeJSON(res, status, json::Ordered{{"error", std::string(text)}});
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string IdentityPath(const std::string& data_dir) { return PathText(U8Path(data_dir) / "hub_secret.json"); }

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

// The name without its extension (from the last "." after the last separator).
std::string_view StripExtension(std::string_view name) {
  size_t dot = name.rfind('.');
  size_t sep = name.find_last_of("\\/");
  if (dot == std::string_view::npos || (sep != std::string_view::npos && dot < sep)) return name;
  return name.substr(0, dot);
}

// Decodes one file of a send: standard base64, not empty, at most kMaxFileBytes.
Result<std::string> DecodePayload(std::string_view b64) {
  // A quick bound before decoding anything: base64 grows data by a third.
  if (b64.size() > static_cast<size_t>((kMaxFileBytes + 2) / 3 * 4)) return Fail("too large");
  ASSIGN_OR_RETURN(std::string data, base64::Decode(b64));
  if (data.empty() || static_cast<int64_t>(data.size()) > kMaxFileBytes) return Fail("bad size");
  return data;
}

// A staged file lies in a folder made for its send, which nothing reads before the outbox item
// naming it is committed: it is written in place and flushed once, with no temporary name to
// rename and no folder to flush. The outbox's commit right after it carries the new folder's
// entries to the disk with the item on journaling file systems (NTFS, ext4).
Status StageFile(const fs::path& path, std::string_view data) {
  if (std::string err = platform::os::WriteDurable(PathText(path), data, 0644); !err.empty()) return Fail(std::move(err));
  return Ok();
}

// Length of the valid UTF-8 sequence of two to four bytes at the start of s, with its code point;
// 0 when it is not one (overlong forms and surrogates included).
size_t DecodeUTF8(std::string_view s, char32_t* cp) {
  const unsigned char c = static_cast<unsigned char>(s[0]);
  size_t len = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c <= 0xDF ? 2 : 0;
  if (len == 0 || s.size() < len || c > 0xF4) return 0;
  char32_t v = c & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
  for (size_t k = 1; k < len; ++k) {
    const unsigned char d = static_cast<unsigned char>(s[k]);
    if ((d & 0xC0) != 0x80) return 0;
    v = v << 6 | (d & 0x3F);
  }
  if ((len == 3 && v < 0x800) || (len == 4 && (v < 0x10000 || v > 0x10FFFF)) || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  *cp = v;
  return len;
}

// The idempotency-key prefix of the items of the spoke that signed req. Spokes paired before hubs
// named them share one prefix; the hub's own items never carry one.
std::string SpokeKeyPrefix(const Request& req) {
  return "spoke:" + SpokeOfNonce(req.Header(loopback::kNonceHeader)) + ":";
}

// The first path element of p below dir, or "" when p is not inside dir.
std::string EntryBelow(const fs::path& dir, const std::string& p) {
  if (p.empty()) return "";
  fs::path rel = U8Path(p).lexically_normal().lexically_relative(dir);
  if (rel.empty() || rel.begin() == rel.end()) return "";
  std::string first = PathText(*rel.begin());
  if (first == ".." || first == ".") return "";
  return first;
}

// SHA-256 of a body fed in pieces, as lower-case hex.
class BodyDigest {
 public:
  BodyDigest() : ctx_(EVP_MD_CTX_new()) {
    if (ctx_) EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr);
  }
  ~BodyDigest() { EVP_MD_CTX_free(ctx_); }
  BodyDigest(const BodyDigest&) = delete;
  BodyDigest& operator=(const BodyDigest&) = delete;
  void Update(std::string_view data) {
    if (ctx_) EVP_DigestUpdate(ctx_, data.data(), data.size());
  }
  // "" when the digest could not be made, which matches no signature.
  std::string Hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (!ctx_ || EVP_DigestFinal_ex(ctx_, md, &n) != 1) return "";
    return loopback::HexEncode(std::string_view(reinterpret_cast<const char*>(md), n));
  }

 private:
  EVP_MD_CTX* ctx_;
};

// A refusal of a send: the status and the error text of the reply.
struct Refusal {
  int status;
  std::string error;
};

// The checks every send passes before anything is staged: its kind, and the local API's rule for
// recipients (twelve digits once normalised, country code included). Sets the normalised one.
std::optional<Refusal> CheckSend(const IngestRequest& in, std::string* recipient) {
  if (in.Kind != outbox::kKindText && in.Kind != outbox::kKindFile && in.Kind != outbox::kKindFileWithText)
    return Refusal{400, "invalid kind"};
  *recipient = outbox::NormalizeRecipient(in.Recipient);
  if (recipient->empty()) return Refusal{400, "recipient is required"};
  const std::string quoted = json::Encode(json::Json(*recipient));
  if (recipient->size() != 12) return Refusal{400, "recipient " + quoted + " must be 12 digits including country code"};
  if (!std::all_of(recipient->begin(), recipient->end(), [](char c) { return c >= '0' && c <= '9'; }))
    return Refusal{400, "recipient " + quoted + " must be digits only"};
  return std::nullopt;
}

// Where a send's files go: one file under the send's file name in a folder of its own, several
// under their own (unique) names in one folder named after the send.
struct StagePlan {
  fs::path dir;                 // made by PlanStaging
  std::vector<fs::path> files;  // in the order of the names given
  std::string file_path;        // what the item names: the file, or the folder of several
};

Result<StagePlan> PlanStaging(const std::string& staging_dir, const std::string& file_name,
                              const std::vector<std::string>& names, bool several) {
  ASSIGN_OR_RETURN(std::string hex, random::CryptoHex(8));
  std::string folder = hex;
  if (several && !file_name.empty()) {
    std::string stem = sanitizeFileName(StripExtension(file_name));
    if (stem != "voucher") folder = stem + "_" + hex.substr(0, 8);
  }
  StagePlan plan;
  // Names are UTF-8 text; U8Path keeps them so on every host.
  plan.dir = U8Path(staging_dir) / U8Path(folder);
  std::error_code ec;
  fs::create_directories(plan.dir, ec);
  if (ec) return Fail(ec.message());
  if (!several) {
    plan.files.push_back(plan.dir / U8Path(sanitizeFileName(file_name)));
    plan.file_path = PathText(plan.files[0]);
    return plan;
  }
  std::set<std::string> used;
  for (const std::string& n : names) plan.files.push_back(plan.dir / U8Path(uniqueFileName(sanitizeFileName(n), &used)));
  plan.file_path = PathText(plan.dir);
  return plan;
}

void RemoveStaged(const std::optional<StagePlan>& plan) {
  if (!plan) return;
  std::error_code ec;
  fs::remove_all(plan->dir, ec);
}

void Unauthorized(Response& res, const Error& e) {
  res.headers.clear();
  res.Set(401, "text/plain; charset=utf-8", e.message() + "\n");
}

}  // namespace

std::string PingProof(std::string_view secret, std::string_view nonce, std::string_view target) {
  return loopback::Sign(secret, "PROOF", "/api/cluster/ping", nonce, FromUnixSeconds(0), target);
}

std::string ReplySignature(std::string_view secret, std::string_view path, std::string_view nonce, int status,
                           std::string_view body) {
  return loopback::Sign(secret, "REPLY", path, nonce, FromUnixSeconds(status), body);
}

Result<std::string> generatePairingCode() {
  std::string code;
  for (int i = 0; i < 6; ++i) {
    // 256 is a multiple of 32, so a byte's low five bits are uniform.
    uint8_t b = 0;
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
  j["cluster_secret"] = loopback::HexEncode(secret);
  j["pairing_code"] = code;
  if (Status st = WriteFileAtomic(IdentityPath(data_dir), json::EncodeIndent(j), 0600); !st)
    return Fail(Wrap(st.error(), "cluster: persist hub identity"));
  return HubIdentity{.Secret = std::move(secret), .PairingCode = std::move(code)};
}

std::string sanitizeFileName(std::string_view name) {
  std::string s(name);
  std::replace(s.begin(), s.end(), '\\', '/');
  while (!s.empty() && s.back() == '/') s.pop_back();
  if (size_t sep = s.rfind('/'); sep != std::string::npos) s = s.substr(sep + 1);
  std::string out;
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ' ||
                        c == '-' || c == '.' || c == '_';
      out += keep ? static_cast<char>(c) : '_';
      ++i;
      continue;
    }
    char32_t cp = 0;
    const size_t len = DecodeUTF8(std::string_view(s).substr(i), &cp);
    if (len == 0) {  // not UTF-8: one "_" for the byte
      out += '_';
      ++i;
      continue;
    }
    // Other scripts' letters and marks stay; controls, invisible and direction-changing
    // characters, private-use and non-characters do not.
    const bool drop = cp < 0xA0 || (cp >= 0x2000 && cp <= 0x206F) || cp == 0xFEFF || (cp >= 0xE000 && cp <= 0xF8FF) ||
                      (cp >= 0xFFF0 && cp <= 0xFFFF) || cp >= 0xF0000;
    if (drop) out += '_';
    else out.append(s, i, len);
    i += len;
  }
  // Windows drops trailing dots and spaces, which would make "a.pdf." and "a.pdf" one file.
  while (!out.empty() && (out.back() == '.' || out.back() == ' ')) out.pop_back();
  if (out.empty() || out == "." || out == "..") return "voucher.pdf";
  std::string stem = out.substr(0, out.find('.'));
  for (char& c : stem)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  static const std::set<std::string> kReserved = {"CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4",
                                                  "COM5", "COM6", "COM7", "COM8", "COM9", "LPT1", "LPT2", "LPT3",
                                                  "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9", "CONIN$", "CONOUT$"};
  if (kReserved.count(stem)) out = "_" + out;
  if (out.size() > kMaxStagedName) {
    std::string ext;
    if (size_t dot = out.rfind('.'); dot != std::string::npos && dot > 0 && out.size() - dot <= 16) ext = out.substr(dot);
    size_t keep = kMaxStagedName - ext.size();
    while (keep > 0 && (static_cast<unsigned char>(out[keep]) & 0xC0) == 0x80) --keep;  // whole characters only
    out = out.substr(0, keep) + ext;
  }
  return out;
}

std::string uniqueFileName(const std::string& name, std::set<std::string>* used) {
  auto key = [](std::string k) {
    for (char& c : k)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return k;
  };
  std::string out = name;
  if (used->count(key(out))) {
    size_t dot = name.rfind('.');
    if (dot == 0) dot = std::string::npos;
    const std::string ext = dot == std::string::npos ? "" : name.substr(dot);
    std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
    for (int n = 2;; ++n) {
      const std::string suffix = "_" + std::to_string(n);
      std::string st = stem;
      size_t room = kMaxStagedName > suffix.size() + ext.size() ? kMaxStagedName - suffix.size() - ext.size() : 0;
      if (st.size() > room) {
        while (room > 0 && (static_cast<unsigned char>(st[room]) & 0xC0) == 0x80) --room;
        st.resize(room);
      }
      out = st + suffix + ext;
      if (!used->count(key(out))) break;
    }
  }
  used->insert(key(out));
  return out;
}

// Bytes of request bodies held at once. A request reserves what it declares before its body is
// read and gives it back once answered.
struct Hub::Budget {
  explicit Budget(int64_t cap) : cap(cap) {}
  const int64_t cap;
  mutable std::mutex mu;
  int64_t used = 0;  // guarded by mu
  int64_t peak = 0;  // guarded by mu

  std::shared_ptr<void> Reserve(const std::shared_ptr<Budget>& self, int64_t n) {
    {
      std::lock_guard lock(mu);
      if (used + n > cap) return nullptr;
      used += n;
      peak = std::max(peak, used);
    }
    return std::shared_ptr<void>(self.get(), [self, n](void*) {
      std::lock_guard lock(self->mu);
      self->used -= n;
    });
  }
};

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
  fs::create_directories(U8Path(staging), ec);
  if (ec) return Fail(Wrap(Error("mkdir " + staging + ": " + ec.message()), "cluster: create staging dir"));
  return std::make_shared<Hub>(std::move(id), std::move(staging), box, std::move(logger), std::move(now));
}

loopback::Handler Hub::Middleware(loopback::Handler next) {
  loopback::Handler inner = auth.Middleware(std::move(next));
  return [this, inner = std::move(inner)](Request& req, Response& res) {
    if (loopback::BodyStream* body = req.body_stream) {
      req.body_stream = nullptr;
      std::string piece(kStreamPiece, '\0');
      while (body->Remaining() > 0) {
        auto n = body->Read(piece.data(), piece.size());
        if (!n) {
          req.body_error = n.error();
          break;
        }
        if (req.body.size() + *n > static_cast<size_t>(kHubMaxBody)) {
          req.body_error = Error(loopback::kErrBodyTooLarge);
          break;
        }
        req.body.append(piece.data(), *n);
      }
    }
    inner(req, res);
    if (std::string nonce = req.Header(loopback::kNonceHeader); !nonce.empty())
      res.SetHeader(kReplySignatureHeader, ReplySignature(Secret, req.path, nonce, res.status, res.body));
  };
}

loopback::BodyGate Hub::Gate(const Request& req) {
  auto refuse = [](int status, std::string content_type, std::string body) {
    Response r;
    r.Set(status, std::move(content_type), std::move(body));
    return loopback::BodyGate{.refuse = std::move(r)};
  };
  int64_t declared = -1;  // unknown (chunked)
  if (std::string length = req.Header("Content-Length"); !length.empty()) {
    try {
      declared = std::stoll(length);
    } catch (...) {
      return refuse(400, "text/plain; charset=utf-8", "invalid Content-Length\n");
    }
  }
  if (req.path == "/api/cluster/pair") {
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
  auto unauthorized = [&](const Error& e) {
    Response r;
    r.Set(401, "text/plain; charset=utf-8", e.message() + "\n");
    if (std::string nonce = req.Header(loopback::kNonceHeader); !nonce.empty())
      r.SetHeader(kReplySignatureHeader, ReplySignature(Secret, req.path, nonce, 401, r.body));
    return loopback::BodyGate{.refuse = std::move(r)};
  };
  if (Status st = auth.precheck(req); !st) return unauthorized(st.error());
  // A body whose digest came ahead is from a holder of the secret; one without it is read only
  // as far as a small limit, from a small budget, before its signature can be checked.
  const bool verified = !req.Header(loopback::kContentDigestHeader).empty();
  const int64_t limit = verified ? kHubMaxBody : kUnverifiedMaxBody;
  if (declared > limit)
    return unauthorized(Wrap(Error(loopback::kErrBodyTooLarge), std::string(loopback::kErrReadBody.text)));
  // A raw send of known length signed ahead is read as it arrives, in pieces of bounded size.
  const bool stream = verified && declared >= 0 && req.path == "/api/cluster/ingest" &&
                      req.Header("Content-Type").starts_with(kRawIngestType);
  const auto& budget = verified ? verifiedBodies_ : unverifiedBodies_;
  std::shared_ptr<void> hold =
      budget->Reserve(budget, stream ? std::min(declared, kStreamedBodyHold) : declared >= 0 ? declared : limit);
  if (!hold) {
    Response r;
    ReplyError(r, 503, "hub busy; try again shortly");
    r.SetHeader("Retry-After", "2");
    return loopback::BodyGate{.refuse = std::move(r)};
  }
  return {.max_body = limit, .hold = std::move(hold), .stream = stream};
}

int64_t Hub::PeakBodyBytes() const {
  int64_t total = 0;
  for (const auto& b : {verifiedBodies_, unverifiedBodies_}) {
    std::lock_guard lock(b->mu);
    total += b->peak;
  }
  return total;
}

int64_t Hub::pairingLockedFor(const std::string& source, TimePoint t) {
  std::lock_guard lock(pairMu);
  TimePoint until = kZeroTime;
  while (!pairGlobal.empty() && pairGlobal.front() <= t - kPairGlobalWindow) pairGlobal.pop_front();
  if (pairGlobal.size() >= kPairGlobalFailuresPerHour) until = pairGlobal.front() + kPairGlobalWindow;
  if (auto it = pairSources.find(source); it != pairSources.end()) until = std::max(until, it->second.lockedUntil);
  if (t >= until) return 0;
  return std::chrono::ceil<std::chrono::seconds>(until - t).count();
}

void Hub::recordPairingFailure(const std::string& source, TimePoint t) {
  std::lock_guard lock(pairMu);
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
  src.lockout = src.lockout == Duration{} ? kFirstLockout : std::min<Duration>(src.lockout * 2, kMaxLockout);
  src.lockedUntil = t + src.lockout;
  src.failures.clear();
}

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
  if (body.size() > kMaxPairBody) body = body.substr(0, kMaxPairBody);
  auto j = json::Parse(body);
  std::string code;
  if (!j || !j->is_object() || !json::GetString(*j, "pairing_code", &code)) return ReplyError(res, 400, "invalid json");
  code = std::string(TrimASCIISpace(code));
  for (char& c : code)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (!ConstantTimeEqual(code, PairingCode)) {
    recordPairingFailure(source, t);
    Logger.Warn("cluster: pairing attempt with wrong code", {{"remote", req.remote_addr}});
    return ReplyError(res, 401, "wrong pairing code");
  }
  resetPairingFailures(source);
  auto spoke = random::CryptoHex(8);
  if (!spoke) return ReplyError(res, 500, "pairing failed");
  Logger.Info("cluster: spoke paired", {{"remote", req.remote_addr}, {"spoke", *spoke}});
  loopback::writeJSON(res, 200, json::Ordered{{"cluster_secret", loopback::HexEncode(Secret)}, {"spoke_id", *spoke}});
}

void Hub::HandlePing(Request& req, Response& res) {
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
  res.SetHeader(kProofHeader, PingProof(Secret, req.Header(loopback::kNonceHeader), target));
}

// Queues a send whose files (if any) are staged and on the disk, and answers. A send whose key
// the spoke already used answers the first item; files staged for it again are removed.
namespace {

void QueueSend(Hub& hub, const Request& req, const IngestRequest& in, std::string recipient,
               const std::optional<StagePlan>& staged, Response& res) {
  // The key is kept per spoke: one spoke's key never finds another's item, or the hub's own.
  std::string key = in.IdempotencyKey;
  if (key.empty()) {
    auto hex = random::CryptoHex(16);
    if (!hex) {
      RemoveStaged(staged);
      return Reply(res, 500, {.Error = "could not queue message"});
    }
    key = *hex;
  }
  const std::string file_path = staged ? staged->file_path : "";
  outbox::Item item{.IdempotencyKey = SpokeKeyPrefix(req) + key,
                    .Recipient = std::move(recipient),
                    .Kind = in.Kind,
                    .Text = in.Text,
                    .FilePath = file_path,
                    .Voucher = in.Voucher};
  auto stored = hub.Outbox->Enqueue(std::move(item));
  if (!stored) {
    hub.Logger.Error("cluster: ingest enqueue", {{"err", stored.error()}});
    RemoveStaged(staged);
    return Reply(res, 500, {.Error = "could not queue message"});
  }
  if (stored->FilePath != file_path) RemoveStaged(staged);
  Reply(res, 200, {.Success = true, .MessageID = stored->ID, .Status = stored->Status});
}

}  // namespace

void Hub::HandleIngest(Request& req, Response& res) {
  // Either form of the body: JSON with base64 files, or the raw form with the files' bytes as
  // they are (views into the body).
  const bool raw = req.Header("Content-Type").starts_with(kRawIngestType);
  IngestRequest in;
  std::vector<RawFile> raw_files;
  if (raw) {
    auto decoded = DecodeRawIngest(req.body);
    if (!decoded) return Reply(res, 400, {.Error = "invalid json"});
    in = std::move(decoded->Request);
    raw_files = std::move(decoded->Files);
  } else {
    auto decoded = DecodeIngestRequest(req.body);
    if (!decoded) return Reply(res, 400, {.Error = "invalid json"});
    in = std::move(*decoded);
  }
  std::string recipient;
  if (auto refused = CheckSend(in, &recipient)) return Reply(res, refused->status, {.Error = refused->error});

  std::optional<StagePlan> staged;
  if (in.Kind != outbox::kKindText) {
    // One file goes under the send's file name, several under their own names in one folder.
    const bool several = raw ? raw_files.size() > 1 : !in.Files.empty();
    const size_t count = raw ? raw_files.size() : (several ? in.Files.size() : 1);
    if (count == 0 || (!raw && !several && in.FileB64.empty()))
      return Reply(res, 400, {.Error = "file payload required for file sends"});
    // Each file's bytes: a view into a raw body, or decoded from base64 (one at a time).
    std::string decoded;
    auto payload = [&](size_t i) -> std::optional<std::string_view> {
      if (raw) {
        const std::string_view d = raw_files[i].Data;
        if (d.empty() || static_cast<int64_t>(d.size()) > kMaxFileBytes) return std::nullopt;
        return d;
      }
      auto data = DecodePayload(several ? in.Files[i].B64 : in.FileB64);
      if (!data) return std::nullopt;
      decoded = std::move(*data);
      return std::string_view(decoded);
    };
    std::vector<std::string> names;
    for (size_t i = 0; several && i < count; ++i) names.push_back(raw ? raw_files[i].Name : in.Files[i].Name);
    auto plan = PlanStaging(StagingDir, in.FileName, names, several);
    if (!plan) {
      Logger.Error("cluster: stage dir", {{"err", plan.error()}});
      return Reply(res, 500, {.Error = "could not stage directory"});
    }
    staged = std::move(*plan);
    for (size_t i = 0; i < count; ++i) {
      auto data = payload(i);
      if (!data) {
        RemoveStaged(staged);
        return Reply(res, 400, {.Error = "invalid file payload"});
      }
      if (Status st = StageFile(staged->files[i], *data); !st) {
        Logger.Error("cluster: stage file", {{"err", st.error()}});
        RemoveStaged(staged);
        return Reply(res, 500, {.Error = "could not stage file"});
      }
    }
  }
  QueueSend(*this, req, in, std::move(recipient), staged, res);
}

void Hub::HandleStreamedIngest(Request& req, Response& res) {
  loopback::BodyStream& body = *req.body_stream;
  BodyDigest digest;
  std::optional<Error> read_error;
  // One buffer for the whole body: the head line's first read, then each piece of the files.
  std::string buf(kStreamPiece, '\0');
  size_t have = 0, at = 0;  // bytes in buf, and the first not yet taken
  auto fill = [&](uint64_t most) {
    at = have = 0;
    if (read_error || body.Remaining() == 0) return;
    auto n = body.Read(buf.data(), static_cast<size_t>(std::min<uint64_t>(buf.size(), most)));
    if (!n) {
      read_error = n.error();
      return;
    }
    have = *n;
    digest.Update(std::string_view(buf.data(), have));
  };
  // The next bytes of the body, at most `most` of them; empty at its end or on a failed read.
  auto next = [&](uint64_t most) -> std::string_view {
    if (at == have) fill(most);
    const size_t k = static_cast<size_t>(std::min<uint64_t>(have - at, most));
    std::string_view v(buf.data() + at, k);
    at += k;
    return v;
  };

  // What is wrong with the send is answered only once the whole body is known to be the signed
  // one; until then the rest is read (and hashed) all the same.
  std::optional<Refusal> refused;
  std::string head;
  bool head_done = false;
  while (!head_done && head.size() <= kMaxRawHead) {
    std::string_view v = next(kMaxRawHead - head.size() + 1);
    if (v.empty()) break;
    if (const void* nl = std::memchr(v.data(), '\n', v.size())) {
      const size_t len = static_cast<size_t>(static_cast<const char*>(nl) - v.data());
      at -= v.size() - len - 1;  // what follows the newline is the files' first bytes
      v = v.substr(0, len);
      head_done = true;
    }
    head.append(v);
  }
  const uint64_t after_head = body.Remaining() + (have - at);
  Result<RawIngestHead> decoded = Fail("raw ingest: no head");
  if (head_done) decoded = DecodeRawIngestHead(head);
  std::string recipient;
  std::vector<std::string> names;
  std::vector<uint64_t> sizes;
  if (!decoded) {
    refused = Refusal{400, "invalid json"};
  } else {
    uint64_t total = 0;
    for (auto& [name, size] : decoded->Files) {
      total += std::min<uint64_t>(size, static_cast<uint64_t>(kHubMaxBody) + 1);
      names.push_back(name);
      sizes.push_back(size);
    }
    if (total != after_head) refused = Refusal{400, "invalid json"};  // the sizes do not add up
    else refused = CheckSend(decoded->Request, &recipient);
    const bool files = !refused && decoded->Request.Kind != outbox::kKindText;
    if (files && sizes.empty()) refused = Refusal{400, "file payload required for file sends"};
    for (uint64_t size : sizes)
      if (files && !refused && (size == 0 || size > static_cast<uint64_t>(kMaxFileBytes)))
        refused = Refusal{400, "invalid file payload"};
  }

  std::optional<StagePlan> staged;
  std::vector<std::unique_ptr<platform::os::DurableFile>> outs;
  if (!refused && decoded->Request.Kind != outbox::kKindText) {
    auto plan = PlanStaging(StagingDir, decoded->Request.FileName, names, sizes.size() > 1);
    if (!plan) {
      Logger.Error("cluster: stage dir", {{"err", plan.error()}});
      refused = Refusal{500, "could not stage directory"};
    } else {
      staged = std::move(*plan);
    }
    for (size_t i = 0; staged && !refused && i < sizes.size(); ++i) {
      auto out = std::make_unique<platform::os::DurableFile>();
      std::string err = out->Create(PathText(staged->files[i]), 0644);
      for (uint64_t left = sizes[i]; err.empty() && left > 0;) {
        std::string_view v = next(left);
        if (v.empty()) break;  // the body ended early: answered below
        err = out->Write(v);
        left -= v.size();
      }
      if (!err.empty()) {
        Logger.Error("cluster: stage file", {{"err", err}});
        refused = Refusal{500, "could not stage file"};
      }
      outs.push_back(std::move(out));
    }
  }
  while (!read_error && (at < have || body.Remaining() > 0))
    if (next(UINT64_MAX).empty() && body.Remaining() == 0) break;

  if (read_error || body.Remaining() > 0) {
    outs.clear();
    RemoveStaged(staged);
    return Unauthorized(res, WrapAs(read_error ? *read_error : Error("unexpected EOF"), loopback::kErrReadBody));
  }
  if (Status st = auth.authenticateDigest(req, digest.Hex()); !st) {
    outs.clear();
    RemoveStaged(staged);
    return Unauthorized(res, st.error());
  }
  for (auto& out : outs) {
    if (refused) break;
    if (std::string err = out->Finish(); !err.empty()) {
      Logger.Error("cluster: stage file", {{"err", err}});
      refused = Refusal{500, "could not stage file"};
    }
  }
  outs.clear();
  if (refused) {
    RemoveStaged(staged);
    return Reply(res, refused->status, {.Error = refused->error});
  }
  QueueSend(*this, req, decoded->Request, std::move(recipient), staged, res);
}

loopback::Handler Hub::IngestHandler() {
  loopback::Handler buffered = Middleware([this](Request& req, Response& res) { HandleIngest(req, res); });
  return [this, buffered = std::move(buffered)](Request& req, Response& res) {
    if (!req.body_stream) return buffered(req, res);
    HandleStreamedIngest(req, res);
    if (std::string nonce = req.Header(loopback::kNonceHeader); !nonce.empty())
      res.SetHeader(kReplySignatureHeader, ReplySignature(Secret, req.path, nonce, res.status, res.body));
  };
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
    if (!it.IdempotencyKey.starts_with(prefix)) continue;
    if (list.size() >= static_cast<size_t>(kListLimit)) break;
    auto j = json::ParseOrdered(outbox::EncodeItem(it));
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
    if (!got || !*got || !(*got)->IdempotencyKey.starts_with(prefix)) continue;
    out.push_back({.ID = (*got)->ID, .Status = (*got)->Status, .LastError = (*got)->LastError});
  }
  res.Set(200, "application/json", EncodeSyncItems(out) + "\n");
}

void Hub::HandleQueueAction(const std::string& action, Request& req, Response& res) {
  auto reply = [&](int status, json::Ordered j) { loopback::writeJSON(res, status, j); };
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
      if (!voucher.empty() && voucher != "all" && ASCIILower(it.Voucher) != ASCIILower(voucher)) continue;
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
  const bool unsent = item.Status == outbox::kStatusPending || item.Status == outbox::kStatusSending;

  if (action == "cancel") {
    if (!unsent) return refuse(409, "already " + item.Status + " at the hub; nothing to cancel", item.Status);
    if (Status st = Outbox->CancelItem(id); !st) return refuse(500, st.error().message());
    return reply(200, json::Ordered{{"success", true}, {"status", outbox::kStatusDead}, {"message", "Canceled at the hub"}});
  }
  if (action == "resend") {
    auto again = Outbox->Requeue(id);
    if (!again) return refuse(500, again.error().message());
    if (!*again) return refuse(409, "currently sending at the hub; try again shortly", item.Status);
    return reply(200, json::Ordered{{"success", true}, {"status", (*again)->Status}, {"message", "Requeued at the hub"}});
  }
  if (action == "delete") {
    std::string message = "Deleted at the hub before it was sent";
    if (item.Status == outbox::kStatusSent && !item.MessageIDs.empty()) {
      if (!Revoke) return refuse(503, "WhatsApp is not available at the hub; nothing was deleted", item.Status);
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
  const auto cutoff = std::chrono::file_clock::now() - max_age;
  for (const fs::directory_entry& e : it) {
    std::error_code e_ec;
    auto mtime = e.last_write_time(e_ec);
    if (e_ec || mtime >= cutoff) continue;
    if (!know_in_use) {
      auto items = Outbox ? Outbox->Unfinished() : Result<std::vector<outbox::Item>>(std::vector<outbox::Item>{});
      if (!items) return;  // unsure what is still needed: keep everything until the next sweep
      for (const auto& item : *items)
        if (std::string entry = EntryBelow(staging, item.FilePath); !entry.empty()) in_use.insert(entry);
      know_in_use = true;
    }
    if (in_use.count(PathText(e.path().filename()))) continue;
    fs::remove_all(e.path(), e_ec);
  }
}

}  // namespace parlevo::cluster
