#include "cluster/hub.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <system_error>

#include "base/base64.hpp"
#include "base/file.hpp"
#include "base/json.hpp"
#include "base/random.hpp"
#include "base/strings.hpp"
#include "cluster/wire.hpp"
#include "httpapi/reply.hpp"
#include "loopback/sign.hpp"
#include "outbox/outbox.hpp"
#include "outbox/recipient.hpp"

namespace parlevo::cluster {
namespace {

namespace fs = std::filesystem;
using loopback::Request;
using loopback::Response;

constexpr size_t kMaxPairBody = 4096;
constexpr size_t kMaxSyncBody = 1 << 20;
constexpr int64_t kListLimit = 50;
constexpr size_t kMaxSyncIDs = 200;

// Wrong pairing codes: this many within the window lock pairing; each further lockout in a row
// lasts twice as long as the one before, up to the cap.
constexpr size_t kPairFailuresAllowed = 5;
constexpr auto kPairFailureWindow = std::chrono::minutes(1);
constexpr Duration kFirstLockout = std::chrono::seconds(30);
constexpr Duration kMaxLockout = std::chrono::hours(1);

void Reply(Response& res, int status, const IngestResponse& r) {
  res.Set(status, "application/json", EncodeIngestResponse(r) + "\n");
}

void ReplyError(Response& res, int status, std::string_view text) {
  httpapi::writeJSON(res, status, json::Ordered{{"error", std::string(text)}});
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

// The first path element of p below dir, or "" when p is not inside dir.
std::string EntryBelow(const fs::path& dir, const std::string& p) {
  if (p.empty()) return "";
  fs::path rel = U8Path(p).lexically_normal().lexically_relative(dir);
  if (rel.empty() || rel.begin() == rel.end()) return "";
  std::string first = PathText(*rel.begin());
  if (first == ".." || first == ".") return "";
  return first;
}

}  // namespace

std::string HubProof(std::string_view secret, std::string_view challenge) {
  return loopback::Sign(secret, "PROOF", "/api/cluster/ping", challenge, FromUnixSeconds(0), "");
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
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if ((c & 0xC0) == 0x80) continue;  // continuation byte: its character already has its "_"
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ' ||
                      c == '-' || c == '.' || c == '_';
    out += keep ? static_cast<char>(c) : '_';
  }
  if (out.empty() || out == "." || out == "..") return "voucher.pdf";
  return out;
}

Hub::Hub(HubIdentity identity, std::string staging_dir, outbox::Outbox* box, parlevo::Logger logger, Clock now)
    : Secret(std::move(identity.Secret)),
      PairingCode(std::move(identity.PairingCode)),
      StagingDir(std::move(staging_dir)),
      Outbox(box),
      Logger(std::move(logger)),
      now_(now),
      auth(Secret, now, kHubMaxBody) {}

Result<std::shared_ptr<Hub>> NewHub(const std::string& data_dir, outbox::Outbox* box, Logger logger, Clock now) {
  ASSIGN_OR_RETURN(HubIdentity id, loadOrCreateHubIdentity(data_dir));
  std::string staging = PathText(U8Path(data_dir) / "staging");
  std::error_code ec;
  fs::create_directories(U8Path(staging), ec);
  if (ec) return Fail(Wrap(Error("mkdir " + staging + ": " + ec.message()), "cluster: create staging dir"));
  return std::make_shared<Hub>(std::move(id), std::move(staging), box, std::move(logger), std::move(now));
}

loopback::Handler Hub::Middleware(loopback::Handler next) { return auth.Middleware(std::move(next)); }

int64_t Hub::pairingLockedFor(TimePoint t) {
  std::lock_guard lock(pairMu);
  if (t >= pairLockedUntil) return 0;
  return std::chrono::ceil<std::chrono::seconds>(pairLockedUntil - t).count();
}

void Hub::recordPairingFailure(TimePoint t) {
  std::lock_guard lock(pairMu);
  while (!pairFailures.empty() && pairFailures.front() <= t - kPairFailureWindow) pairFailures.pop_front();
  pairFailures.push_back(t);
  if (pairFailures.size() < kPairFailuresAllowed) return;
  pairLockout = pairLockout == Duration{} ? kFirstLockout : std::min<Duration>(pairLockout * 2, kMaxLockout);
  pairLockedUntil = t + pairLockout;
  pairFailures.clear();
}

void Hub::resetPairingFailures() {
  std::lock_guard lock(pairMu);
  pairFailures.clear();
  pairLockout = Duration{};
}

void Hub::HandlePair(Request& req, Response& res) {
  const TimePoint t = now();
  // Guessing the code is the only way in, so attempts are rationed, right ones included.
  if (int64_t wait = pairingLockedFor(t); wait > 0) {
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
    recordPairingFailure(t);
    Logger.Warn("cluster: pairing attempt with wrong code", {{"remote", req.remote_addr}});
    return ReplyError(res, 401, "wrong pairing code");
  }
  resetPairingFailures();
  Logger.Info("cluster: spoke paired", {{"remote", req.remote_addr}});
  httpapi::writeJSON(res, 200, json::Ordered{{"cluster_secret", loopback::HexEncode(Secret)}});
}

void Hub::HandlePing(Request& req, Response& res) {
  res.status = 200;
  if (std::string challenge = req.Header(kChallengeHeader); !challenge.empty() && challenge.size() <= 128)
    res.SetHeader(kProofHeader, HubProof(Secret, challenge));
}

void Hub::HandleIngest(Request& req, Response& res) {
  auto decoded = DecodeIngestRequest(req.body);
  if (!decoded) return Reply(res, 400, {.Error = "invalid json"});
  IngestRequest& in = *decoded;
  if (in.Kind != outbox::kKindText && in.Kind != outbox::kKindFile && in.Kind != outbox::kKindFileWithText)
    return Reply(res, 400, {.Error = "invalid kind"});

  std::string file_path;
  if (in.Kind != outbox::kKindText) {
    auto hex = random::CryptoHex(8);
    if (!hex) {
      Logger.Error("cluster: stage dir", {{"err", hex.error()}});
      return Reply(res, 500, {.Error = "could not stage directory"});
    }
    std::error_code ec;
    if (!in.Files.empty()) {
      std::string folder = *hex;
      if (!in.FileName.empty()) {
        std::string stem = sanitizeFileName(StripExtension(in.FileName));
        if (stem != "voucher") folder = stem + "_" + hex->substr(0, 8);
      }
      fs::path dir = U8Path(StagingDir) / U8Path(folder);
      fs::create_directories(dir, ec);
      if (ec) {
        Logger.Error("cluster: stage dir", {{"err", ec.message()}});
        return Reply(res, 500, {.Error = "could not stage directory"});
      }
      for (const IngestFile& f : in.Files) {
        auto data = DecodePayload(f.B64);
        if (!data) return Reply(res, 400, {.Error = "invalid file payload"});
        if (Status st = WriteFileAtomic(PathText(dir / U8Path(sanitizeFileName(f.Name))), *data, 0644); !st) {
          Logger.Error("cluster: stage file", {{"err", st.error()}});
          return Reply(res, 500, {.Error = "could not stage file"});
        }
      }
      file_path = PathText(dir);
    } else {
      if (in.FileB64.empty()) return Reply(res, 400, {.Error = "file payload required for file sends"});
      auto data = DecodePayload(in.FileB64);
      if (!data) return Reply(res, 400, {.Error = "invalid file payload"});
      fs::path dir = U8Path(StagingDir) / U8Path(*hex);
      fs::create_directories(dir, ec);
      if (ec) {
        Logger.Error("cluster: stage dir", {{"err", ec.message()}});
        return Reply(res, 500, {.Error = "could not stage directory"});
      }
      fs::path file = dir / U8Path(sanitizeFileName(in.FileName));
      if (Status st = WriteFileAtomic(PathText(file), *data, 0644); !st) {
        Logger.Error("cluster: stage file", {{"err", st.error()}});
        return Reply(res, 500, {.Error = "could not stage file"});
      }
      file_path = PathText(file);
    }
  }

  outbox::Item item{.IdempotencyKey = in.IdempotencyKey,
                    .Recipient = outbox::NormalizeRecipient(in.Recipient),
                    .Kind = in.Kind,
                    .Text = in.Text,
                    .FilePath = file_path,
                    .Voucher = in.Voucher};
  auto stored = Outbox->Enqueue(std::move(item));
  if (!stored) {
    Logger.Error("cluster: ingest enqueue", {{"err", stored.error()}});
    return Reply(res, 500, {.Error = "could not queue message"});
  }
  Reply(res, 200, {.Success = true, .MessageID = stored->ID, .Status = stored->Status});
}

void Hub::HandleQueueStats(Request&, Response& res) {
  auto st = Outbox->Stats();
  if (!st) return ReplyError(res, 500, st.error().message());
  httpapi::writeJSON(res, 200,
                     json::Ordered{{"pending", st->Pending}, {"sending", st->Sending}, {"sent", st->Sent}, {"dead", st->Dead}});
}

void Hub::HandleQueueList(Request&, Response& res) {
  auto items = Outbox->List(kListLimit);
  if (!items) return ReplyError(res, 500, items.error().message());
  json::Ordered list = json::Ordered::array();
  for (const auto& it : *items) {
    auto j = json::ParseOrdered(outbox::EncodeItem(it));
    if (j) list.push_back(std::move(*j));
  }
  httpapi::writeJSON(res, 200, json::Ordered{{"items", std::move(list)}});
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
  for (const std::string& id : ids) {
    auto got = Outbox->Get(id);
    if (!got || !*got) continue;
    out.push_back({.ID = (*got)->ID, .Status = (*got)->Status, .LastError = (*got)->LastError});
  }
  res.Set(200, "application/json", EncodeSyncItems(out) + "\n");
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
