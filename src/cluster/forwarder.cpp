#include "cluster/forwarder.hpp"

#include <httplib.h>
#include <openssl/crypto.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>

#include "base/file.hpp"
#include "base/base64.hpp"
#include "base/random.hpp"
#include "base/time.hpp"
#include "cluster/hub.hpp"
#include "loopback/sign.hpp"
#include "whatsapp/resolve_files.hpp"

namespace parlevo::cluster {
namespace {

constexpr auto kClientTimeout = std::chrono::seconds(60);
constexpr auto kPairTimeout = std::chrono::seconds(10);
constexpr auto kHealthConnectLimit = std::chrono::seconds(3);
// The most of an answer that Capped passes to a parser, 1048576 bytes; the signature check takes
// the whole body.
constexpr size_t kMaxAnswer = 1 << 20;

// The time a call may take: the client's own limit or what the context has left.
std::chrono::milliseconds Budget(const Context& ctx, std::chrono::milliseconds limit) {
  if (auto d = ctx.deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*d - std::chrono::steady_clock::now());
    // With a 60000 ms limit and 2500 ms left the result is 2500. A deadline already past gives a
    // negative rest, raised to 1 ms so that the client gets a positive timeout.
    if (left < limit) limit = std::max(left, std::chrono::milliseconds(1));
  }
  return limit;
}

std::unique_ptr<httplib::Client> NewClient(std::string_view host, int port, std::chrono::milliseconds budget) {
  auto cli = std::make_unique<httplib::Client>(std::string(host), port);
  // The budget bounds connecting, reading and writing each on its own. Callers that want to give
  // up sooner on a silent host override the connection timeout afterwards.
  cli->set_connection_timeout(budget);
  cli->set_read_timeout(budget);
  cli->set_write_timeout(budget);
  cli->set_keep_alive(false);
  cli->set_tcp_nodelay(true);  // headers and body go in separate writes; do not wait for an ACK between
  return cli;
}

std::string TransportError(const httplib::Result& r) { return httplib::to_string(r.error()); }

std::string_view Capped(const std::string& body) {
  return std::string_view(body).substr(0, std::min(body.size(), kMaxAnswer));
}

// The signature headers of one request, with the body's digest sent ahead so that the hub can
// check the signature before it reads the body.
httplib::Headers SignedDigest(std::string_view secret, std::string_view spoke, std::string_view method,
                              std::string_view path, const std::string& digest, std::string* nonce_out) {
  const TimePoint now = SystemNow();
  const std::string nonce = spokeNonce(spoke);
  if (nonce_out) *nonce_out = nonce;
  return {{std::string(loopback::kTimestampHeader), std::to_string(UnixSeconds(now))},
          {std::string(loopback::kNonceHeader), nonce},
          {std::string(loopback::kContentDigestHeader), digest},
          {std::string(loopback::kSignatureHeader), loopback::SignDigest(secret, method, path, nonce, now, digest)}};
}

httplib::Headers Signed(std::string_view secret, std::string_view spoke, std::string_view method, std::string_view path,
                        std::string_view body, std::string* nonce_out = nullptr) {
  return SignedDigest(secret, spoke, method, path, loopback::Sha256Hex(body), nonce_out);
}

// Whether a reply came from a holder of the secret, in answer to this request.
bool ReplyVerified(std::string_view secret, std::string_view path, std::string_view nonce, const httplib::Response& r) {
  const std::string got = r.get_header_value(std::string(kReplySignatureHeader));
  // Status and body are both signed, so neither can be altered on the way, and the nonce ties the
  // reply to this one request. A missing header reads as empty and fails the size comparison.
  const std::string want = ReplySignature(secret, path, nonce, r.status, r.body);
  return got.size() == want.size() && CRYPTO_memcmp(got.data(), want.data(), want.size()) == 0;
}

std::string BaseName(std::string_view path) {
  // Both separators count on every platform: "C:\docs\a.pdf" gives "a.pdf". A path ending in a
  // separator gives an empty name.
  size_t sep = path.find_last_of("\\/");
  return std::string(sep == std::string_view::npos ? path : path.substr(sep + 1));
}

// A document opened for a body, with its size: the body's head names the sizes before any
// file's bytes are read.
struct OpenedFile {
  std::ifstream in;
  size_t size = 0;
};

Result<OpenedFile> OpenWhole(const std::string& path) {
  OpenedFile f{.in = std::ifstream(U8Path(path), std::ios::binary)};
  if (!f.in) return Fail("open " + path + ": " + std::strerror(errno));
  f.in.seekg(0, std::ios::end);
  const std::streamoff size = f.in.tellg();
  if (size < 0) return Fail("read " + path + ": cannot tell size");
  if (size > kMaxFileBytes) return Fail(Error("cluster: file too large (" + std::to_string(size) + " bytes)"));
  f.in.seekg(0);
  f.size = static_cast<size_t>(size);
  return f;
}

// Appends the whole file to out, read straight into its end (no zeroed buffer, no second copy).
Status AppendWhole(OpenedFile& f, const std::string& path, std::string* out) {
  const size_t at = out->size();
  bool ok = true;
  out->resize_and_overwrite(at + f.size, [&](char* p, size_t n) {
    ok = static_cast<bool>(f.in.read(p + at, static_cast<std::streamsize>(f.size)));
    return ok ? n : at;
  });
  if (!ok) return Fail("read " + path + ": " + std::strerror(errno));
  return Ok();
}

Result<std::string> ReadWhole(const std::string& path) {
  ASSIGN_OR_RETURN(OpenedFile f, OpenWhole(path));
  std::string data;
  RETURN_IF_ERROR(AppendWhole(f, path, &data));
  return data;
}

// A file of a send that could not be read, as the caller sees it: the file is named when the
// send has several.
Error ReadFailure(const Error& e, const std::vector<SpooledFile>& files, const SpooledFile& f) {
  if (e.message().starts_with("cluster: ")) return e;
  if (files.size() == 1) return Wrap(e, "cluster: read voucher file");
  return Wrap(e, "cluster: read voucher file " + json::Encode(json::Json(f.Path)));
}

// The request body with the files appended as base64 straight into it, one file in memory at a
// time, so that a large document is not held in several copies while it is forwarded.
Result<std::string> BuildBody(IngestRequest meta, const std::vector<SpooledFile>& files) {
  meta.FileB64.clear();
  meta.Files.clear();
  std::string body = EncodeIngestRequest(meta);
  if (files.empty()) return body;
  body.pop_back();  // the closing brace; the payload goes before it
  if (files.size() == 1) {
    auto data = ReadWhole(files[0].Path);
    if (!data) return Fail(ReadFailure(data.error(), files, files[0]));
    body.reserve(body.size() + data->size() / 3 * 4 + 20);
    body += ",\"file_b64\":\"";
    base64::AppendEncoded(&body, *data);
    body += "\"}";
    return body;
  }
  body += ",\"files\":[";
  for (size_t i = 0; i < files.size(); ++i) {
    auto data = ReadWhole(files[i].Path);
    if (!data) return Fail(ReadFailure(data.error(), files, files[i]));
    if (i > 0) body += ',';
    body += "{\"name\":" + json::Encode(json::Json(files[i].Name)) + ",\"b64\":\"";
    base64::AppendEncoded(&body, *data);
    body += "\"}";
  }
  body += "]}";
  return body;
}

// The raw form (kRawIngestType): the files' bytes after one line describing them, each read
// straight into its place.
Result<std::string> BuildRawBody(const IngestRequest& meta, const std::vector<SpooledFile>& files) {
  std::vector<OpenedFile> opened;
  std::vector<std::pair<std::string, int64_t>> sizes;
  size_t total = 0;
  for (const SpooledFile& f : files) {
    auto o = OpenWhole(f.Path);
    if (!o) return Fail(ReadFailure(o.error(), files, f));
    sizes.emplace_back(f.Name, static_cast<int64_t>(o->size));
    total += o->size;
    opened.push_back(std::move(*o));
  }
  std::string body = EncodeRawIngestHead(meta, sizes);
  body.reserve(body.size() + total);
  for (size_t i = 0; i < files.size(); ++i)
    if (Status st = AppendWhole(opened[i], files[i].Path, &body); !st) return Fail(ReadFailure(st.error(), files, files[i]));
  return body;
}

}  // namespace

// At most a few, as many as sends run at once; each is a kept-alive HTTP connection.
struct Forwarder::Connections {
  static constexpr size_t kMax = 8;
  std::mutex mu;
  std::vector<std::unique_ptr<httplib::Client>> idle;  // guarded by mu

  std::unique_ptr<httplib::Client> Take() {
    std::lock_guard lock(mu);
    if (idle.empty()) return nullptr;
    auto c = std::move(idle.back());
    idle.pop_back();
    return c;
  }
  void Give(std::unique_ptr<httplib::Client> c) {
    std::lock_guard lock(mu);
    if (idle.size() < kMax) idle.push_back(std::move(c));
  }
};

Forwarder::Forwarder(std::string host, std::string secret, int port, std::string spoke_id)
    : HubHost(std::move(host)),
      Secret(std::move(secret)),
      SpokeID(std::move(spoke_id)),
      port_(port),
      idle_(std::make_unique<Connections>()) {}

Forwarder::~Forwarder() = default;

std::string randomNonce() {
  auto hex = random::CryptoHex(16);
  return hex ? *hex : loopback::HexEncode(std::to_string(SystemNow().time_since_epoch().count()));
}

std::string spokeNonce(std::string_view spoke_id) {
  if (spoke_id.empty()) return randomNonce();
  // The random part is hex and holds no dash, so SpokeOfNonce can split at the first one. Without
  // an ID there is no dash at all, which reads back as no name.
  return std::string(spoke_id) + "-" + randomNonce();
}

std::string SpokeOfNonce(std::string_view nonce) {
  const size_t dash = nonce.find('-');
  // "1f3a-77c0" names spoke "1f3a". A nonce without a dash, with a leading dash or with more than
  // 64 characters before it names none, and neither does an ID with anything but lower-case hex
  // digits.
  if (dash == std::string_view::npos || dash == 0 || dash > 64) return "";
  std::string_view id = nonce.substr(0, dash);
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return "";
  return std::string(id);
}

Result<std::shared_ptr<Forwarder>> NewForwarder(const Config& config, int port) {
  // The configuration holds hex while signing uses raw bytes, so 64 digits become a 32-byte secret
  // here.
  auto secret = loopback::HexDecode(config.ClusterSecret);
  if (!secret || secret->empty()) return Fail("cluster: invalid cluster secret; re-pair with the hub");
  if (config.HubHost.empty()) return Fail("cluster: hub host not configured");
  return std::make_shared<Forwarder>(config.HubHost, std::move(*secret), port, config.SpokeID);
}

Result<Pairing> Pair(const Context& ctx, std::string_view host, std::string_view code, int port) {
  auto cli = NewClient(host, port, Budget(ctx, kPairTimeout));
  const std::string body = json::Encode(json::Ordered{{"pairing_code", std::string(code)}});
  auto r = cli->Post("/api/cluster/pair", body, "application/json");
  if (!r) return Fail("cluster: hub unreachable at " + std::string(host) + ": " + TransportError(r));
  // Parsed before the status is looked at, because a refusal carries its reason as JSON too.
  auto j = json::Parse(Capped(r->body));
  std::string secret, error, spoke;
  // A spoke ID is accepted only if SpokeOfNonce would read it back unchanged: "ab-c" comes back as
  // "ab" and is refused, since the hub would file this spoke's items under another name. An empty
  // ID is allowed.
  if (!j || !j->is_object() || !json::GetString(*j, "cluster_secret", &secret) || !json::GetString(*j, "error", &error) ||
      !json::GetString(*j, "spoke_id", &spoke) || (!spoke.empty() && SpokeOfNonce(spoke + "-") != spoke))
    return Fail("cluster: bad pairing response (" + std::to_string(r->status) + ")");
  if (r->status == 200 && !secret.empty()) return Pairing{.Secret = std::move(secret), .SpokeID = std::move(spoke)};
  return Fail("cluster: " + (error.empty() ? std::string("pairing failed") : error));
}

std::vector<SpooledFile> ForwardedFiles(std::string_view file_path) {
  std::vector<SpooledFile> files;
  if (file_path.empty()) return files;
  for (std::string& f : whatsapp::resolveFiles(file_path)) {
    // The name is taken before the path is moved into the entry.
    std::string name = BaseName(f);
    files.push_back({.Path = std::move(f), .Name = std::move(name)});
  }
  return files;
}

ForwardResult Forwarder::Forward(const Context& ctx, IngestRequest request, std::string_view file_path) const {
  // The hub names a single staged file after FileName and derives the folder name for several from
  // it, so the path's last part fills in when the caller gave none.
  if (!file_path.empty() && request.FileName.empty()) request.FileName = BaseName(file_path);
  return ForwardFiles(ctx, std::move(request), ForwardedFiles(file_path));
}

ForwardResult Forwarder::ForwardFiles(const Context& ctx, IngestRequest request, const std::vector<SpooledFile>& files,
                                      std::chrono::milliseconds connect_limit) const {
  // Files go raw unless this hub has shown it reads only the JSON form.
  const bool raw = !files.empty() && !jsonOnlyHub_.load();
  auto body = raw ? BuildRawBody(request, files) : BuildBody(request, files);
  if (!body) return {.error = body.error()};
  const std::string path = "/api/cluster/ingest";
  const std::string& payload = *body;
  const std::string digest = loopback::Sha256Hex(payload);
  std::string nonce;
  auto post = [&](httplib::Client& cli, bool kept) {
    // On a kept connection no connect shows that the hub is there: a hub that drops packets would
    // hold the send for the whole limit. Each wait gets the connect limit instead, and a send cut
    // short by it goes again on a new connection.
    const auto wait = kept ? std::min(Budget(ctx, kClientTimeout), connect_limit) : Budget(ctx, kClientTimeout);
    cli.set_connection_timeout(std::min(Budget(ctx, kClientTimeout), connect_limit));
    cli.set_read_timeout(wait);
    cli.set_write_timeout(wait);
    return cli.Post(path, SignedDigest(Secret, SpokeID, "POST", path, digest, &nonce), payload.size(),
                    [&payload](size_t offset, size_t length, httplib::DataSink& sink) {
                      return sink.write(payload.data() + offset, length);
                    },
                    raw ? std::string(kRawIngestType) : std::string("application/json"));
  };
  std::unique_ptr<httplib::Client> cli = idle_->Take();
  std::optional<httplib::Result> tried;
  if (cli) tried.emplace(post(*cli, true));
  // A kept connection that the hub has closed meanwhile fails at once; a send with a key may go
  // again on a new one, as the hub queues a key once.
  if (!cli || (!*tried && !request.IdempotencyKey.empty())) {
    cli = NewClient(HubHost, port_, Budget(ctx, kClientTimeout));
    cli->set_keep_alive(true);
    tried.emplace(post(*cli, false));
  }
  httplib::Result& r = *tried;
  if (!r) return {.error = Error("cluster: hub unreachable at " + HubHost + ": " + TransportError(r))};
  idle_->Give(std::move(cli));
  // A reply the hub did not sign says nothing about the send, whatever it claims.
  if (!ReplyVerified(Secret, path, nonce, *r)) return {.error = Error("cluster: bad hub response (" + std::to_string(r->status) + ")")};
  auto resp = DecodeIngestResponse(Capped(r->body));
  if (!resp) return {.error = Error("cluster: bad hub response (" + std::to_string(r->status) + ")")};
  if (raw && r->status == 400 && resp->Error == "invalid json") {
    // A hub from before the raw form: it reads JSON only, now and from here on.
    jsonOnlyHub_ = true;
    return ForwardFiles(ctx, std::move(request), files, connect_limit);
  }
  if (r->status >= 200 && r->status < 300) return {.response = std::move(*resp), .http_status = r->status};
  std::string msg = "cluster: hub rejected send (" + std::to_string(r->status) + "): " + resp->Error;
  return {.response = std::move(*resp), .error = Error(std::move(msg)), .http_status = r->status};
}

Result<std::map<std::string, SyncStatusItem>> Forwarder::SyncStatuses(const Context& ctx,
                                                                      const std::vector<std::string>& ids) const {
  std::map<std::string, SyncStatusItem> out;
  // The hub answers 400 to an empty list, and likewise to more than 200 IDs, so callers must keep
  // within that number.
  if (ids.empty()) return out;
  const std::string path = "/api/cluster/queue/sync";
  const std::string body = json::Encode(json::Ordered{{"ids", ids}});
  auto cli = NewClient(HubHost, port_, Budget(ctx, kClientTimeout));
  std::string nonce;
  auto r = cli->Post(path, Signed(Secret, SpokeID, "POST", path, body, &nonce), body, "application/json");
  if (!r) return Fail("cluster: hub unreachable for sync: " + TransportError(r));
  if (!ReplyVerified(Secret, path, nonce, *r)) return Fail("cluster: bad sync response (" + std::to_string(r->status) + ")");
  auto items = DecodeSyncItems(Capped(r->body));
  if (!items) return Fail("cluster: bad sync response (" + std::to_string(r->status) + ")");
  // The map makes its key from the ID before the item is moved in. IDs the hub does not know, or
  // that belong to another spoke, are simply absent from the result.
  for (auto& it : *items) out[it.ID] = std::move(it);
  return out;
}

Status Forwarder::HealthCheck() const {
  auto cli = NewClient(HubHost, port_, kClientTimeout);
  cli->set_connection_timeout(kHealthConnectLimit);  // a hub that drops packets must not hang the dashboard
  // Without a challenge header the hub answers 200 and proves nothing, so this shows that
  // something answers there, not who.
  auto r = cli->Head("/api/cluster/ping");
  if (!r) return Fail("hub unreachable: " + TransportError(r));
  if (r->status != 200) return Fail("hub returned status " + std::to_string(r->status));
  return Ok();
}

Status Forwarder::VerifyHub(const Context& ctx) const {
  const std::string path = "/api/cluster/ping";
  const TimePoint now = SystemNow();
  const std::string nonce = randomNonce();
  // The hub gives its proof only if this equals the address and port the request arrived on. A
  // challenge relayed from another address thus earns none, and HubHost must be the IP address
  // itself, not a name.
  const std::string target = HubHost + ":" + std::to_string(port_);
  auto cli = NewClient(HubHost, port_, Budget(ctx, kClientTimeout));
  auto r = cli->Head(path, {{std::string(loopback::kTimestampHeader), std::to_string(UnixSeconds(now))},
                            {std::string(loopback::kNonceHeader), nonce},
                            {std::string(loopback::kSignatureHeader), loopback::Sign(Secret, "HEAD", path, nonce, now, target)},
                            {std::string(kChallengeHeader), target}});
  if (!r) return Fail("hub unreachable: " + TransportError(r));
  // The hub also sends 200 when it withholds the proof, so this status alone settles nothing.
  if (r->status != 200) return Fail("hub returned status " + std::to_string(r->status));
  const std::string proof = r->get_header_value(std::string(kProofHeader));
  const std::string want = PingProof(Secret, nonce, target);
  // A missing proof reads as empty and fails on size.
  if (proof.size() != want.size() || CRYPTO_memcmp(proof.data(), want.data(), want.size()) != 0)
    return Fail("cluster: hub at " + HubHost + " could not prove the cluster secret");
  return Ok();
}

Result<json::Json> Forwarder::fetchObject(const Context& ctx, const std::string& path) const {
  auto cli = NewClient(HubHost, port_, Budget(ctx, kClientTimeout));
  std::string nonce;
  auto r = cli->Get(path, Signed(Secret, SpokeID, "GET", path, "", &nonce));
  if (!r) return Fail(TransportError(r));
  // Checked before the status, so even an error status is believed only when the hub signed it.
  if (!ReplyVerified(Secret, path, nonce, *r)) return Fail("cluster: bad hub response (" + std::to_string(r->status) + ")");
  if (r->status != 200) return Fail("hub returned status " + std::to_string(r->status));
  ASSIGN_OR_RETURN(json::Json j, json::Parse(r->body));
  if (!j.is_object()) return Fail("json: cannot unmarshal " + std::string(j.type_name()) + " into an object");
  return j;
}

// A refusal by the hub, such as 409 for an item already sent, comes back as an ActionReply with
// its status. An error means that no usable signed answer arrived.
Result<Forwarder::ActionReply> Forwarder::QueueAction(const Context& ctx, std::string_view action,
                                                      std::string_view arg) const {
  const std::string path = "/api/cluster/queue/" + std::string(action);
  // For cancel-all an empty voucher or "all" covers all unfinished items of this spoke.
  const std::string body = json::Encode(action == "cancel-all" ? json::Ordered{{"voucher", std::string(arg)}}
                                                               : json::Ordered{{"id", std::string(arg)}});
  auto cli = NewClient(HubHost, port_, Budget(ctx, kClientTimeout));
  // Connecting is held to 3 seconds even when the context has more left; with 2 seconds left it
  // gets 2.
  cli->set_connection_timeout(std::min(Budget(ctx, kClientTimeout), std::chrono::milliseconds(kHealthConnectLimit)));
  std::string nonce;
  auto r = cli->Post(path, Signed(Secret, SpokeID, "POST", path, body, &nonce), body, "application/json");
  if (!r) return Fail("cluster: hub unreachable at " + HubHost + ": " + TransportError(r));
  if (!ReplyVerified(Secret, path, nonce, *r)) return Fail("cluster: bad hub response (" + std::to_string(r->status) + ")");
  auto j = json::Parse(Capped(r->body));
  if (!j || !j->is_object()) return Fail("cluster: bad hub response (" + std::to_string(r->status) + ")");
  return ActionReply{.status = r->status, .body = std::move(*j)};
}

Result<json::Json> Forwarder::FetchQueueStats(const Context& ctx) const {
  // These counts span the hub's whole outbox, whereas the list holds only this spoke's own items,
  // at most 50.
  return fetchObject(ctx, "/api/cluster/queue/stats");
}

Result<json::Json> Forwarder::FetchQueueList(const Context& ctx) const {
  ASSIGN_OR_RETURN(json::Json j, fetchObject(ctx, "/api/cluster/queue/list"));
  auto it = j.find("items");
  // Missing or null items become an empty array, so an empty queue is not an error.
  if (it == j.end() || it->is_null()) return json::Json::array();
  return *it;
}

}  // namespace parlevo::cluster
