// parlevo-send: signs and posts one request to the running service exactly as the accounting
// program's connector does, prints the service's reply body, and exits non-zero on any failure.
#include <httplib.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/flags.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "handshake/handshake.hpp"
#include "loopback/client_sign.hpp"
#include "loopback/sign.hpp"

namespace parlevo {
namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

constexpr const char* kUsage = R"(Usage: parlevo-send <command> [options]

Sends one signed request to the Parlevox service on 127.0.0.1, using the port and signing
secret that the service published in the registry, and prints the service's reply.
Exits 0 on a 2xx reply, 1 on any other reply or failure, 2 on bad usage.

Commands:
  message --to N --text T [--key K]
      Queue a WhatsApp text (POST /api/send-message).
  file --to N --path P [--text T] [--key K]
      Queue a document, with T as its caption (POST /api/send-file).
  voucher --to N --type T --path P --message M [--key K]
      Queue a voucher document with its message, as the accounting program does
      (POST /api/send-file-with-message). T is the voucher type: sale, receipt, ledger,
      credit_note, debit_note, payment, outstanding, sales_order or journal. A message that
      begins with "__TEMPLATE__" is filled into the saved template for that type.
  call METHOD PATH [BODY]
      Send any request, for example: call GET /api/queue/list?limit=5

  N is the recipient's mobile number (ten digits, or with country code).
  K is an idempotency key: the same key is queued only once.

Options of every command:
  --port P          use this port instead of the published one
  --secret-hex H    use this secret (64 hex digits) instead of the published one
  --timeout S       seconds to wait for the reply (default 30)
)";

struct Target {
  uint64_t port = 0;
  std::string secret;
};

struct Common {
  int64_t* port;
  std::string* secret_hex;
  int64_t* timeout;
};

Common AddCommon(FlagSet& fs) {
  return Common{
      .port = fs.Int("port", 0, "port of the service (default: the published one)"),
      .secret_hex = fs.String("secret-hex", "", "signing secret as 64 hex digits (default: the published one)"),
      .timeout = fs.Int("timeout", 30, "seconds to wait for the reply"),
  };
}

Result<Target> ResolveTarget(const Common& c) {
  Target t;
  if (*c.port == 0 || c.secret_hex->empty()) {
    ASSIGN_OR_RETURN(handshake::Rendezvous rv, handshake::Load());
    t.port = rv.Port;
    t.secret = std::move(rv.Secret);
  }
  if (*c.port != 0) {
    if (*c.port < 0 || *c.port > 65535) return Fail("port " + std::to_string(*c.port) + " out of range");
    t.port = static_cast<uint64_t>(*c.port);
  }
  if (!c.secret_hex->empty()) {
    auto raw = loopback::HexDecode(*c.secret_hex);
    if (!raw || raw->size() != loopback::kSecretSize) return Fail("secret-hex must be 64 hex digits");
    t.secret = std::move(*raw);
  }
  if (t.port == 0 || t.port > 65535) return Fail("published port " + std::to_string(t.port) + " is not usable");
  return t;
}

// Signs over the decoded path without its query, the exact body bytes, a fresh nonce and the
// current whole second, then sends. Returns the exit status.
int Send(const Target& t, int64_t timeout_sec, const std::string& method, const std::string& target,
         const std::string& body) {
  auto signed_headers = loopback::SignedHeaders(t.secret, method, target, body, SystemNow());
  if (!signed_headers) {
    std::fprintf(stderr, "parlevo-send: %s\n", signed_headers.error().message().c_str());
    return kExitFailure;
  }
  httplib::Request req;
  req.method = method;
  req.path = target;
  req.body = body;
  for (auto& [name, value] : *signed_headers) req.set_header(name, value);
  if (!body.empty()) req.set_header("Content-Type", "application/json");

  httplib::Client cli("127.0.0.1", static_cast<int>(t.port));
  cli.set_connection_timeout(std::chrono::seconds(5));
  cli.set_read_timeout(std::chrono::seconds(timeout_sec > 0 ? timeout_sec : 30));
  cli.set_write_timeout(std::chrono::seconds(30));
  httplib::Result res = cli.send(req);
  if (!res) {
    std::fprintf(stderr, "parlevo-send: %s %s on 127.0.0.1:%llu: %s\n", method.c_str(), target.c_str(),
                 static_cast<unsigned long long>(t.port), httplib::to_string(res.error()).c_str());
    return kExitFailure;
  }
  std::fwrite(res->body.data(), 1, res->body.size(), stdout);
  std::fflush(stdout);
  if (res->status < 200 || res->status > 299) {
    std::fprintf(stderr, "parlevo-send: HTTP %d\n", res->status);
    return kExitFailure;
  }
  return 0;
}

int UsageError(const std::string& msg) {
  std::fprintf(stderr, "parlevo-send: %s\n\n%s", msg.c_str(), kUsage);
  return kExitUsage;
}

// Parses the command's options; returns -1 to go on, else the exit status.
int ParseFlags(FlagSet& fs, const std::vector<std::string>& args) {
  fs.SetUsageHeader(kUsage + std::string("\nOptions of this command:\n"));
  Status st = fs.Parse(args);
  if (st) return -1;
  return Is(st.error(), kErrHelp) ? 0 : kExitUsage;
}

int Run(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return UsageError("missing command");
  const std::string cmd = args.front();
  args.erase(args.begin());
  if (cmd == "-h" || cmd == "-help" || cmd == "--help" || cmd == "help") {
    std::fputs(kUsage, stdout);
    return 0;
  }

  FlagSet fs("parlevo-send " + cmd);
  Common common = AddCommon(fs);
  std::string method = "POST", target, body;

  if (cmd == "message" || cmd == "file" || cmd == "voucher") {
    std::string* to = fs.String("to", "", "recipient's mobile number");
    std::string* key = fs.String("key", "", "idempotency key");
    std::string* text = cmd == "file" ? fs.String("text", "", "caption") : nullptr;
    if (cmd == "message") text = fs.String("text", "", "message text");
    std::string* path = cmd != "message" ? fs.String("path", "", "absolute path of the document") : nullptr;
    std::string* type = cmd == "voucher" ? fs.String("type", "", "voucher type") : nullptr;
    std::string* message = cmd == "voucher" ? fs.String("message", "", "message text") : nullptr;
    if (int rc = ParseFlags(fs, args); rc >= 0) return rc;
    if (!fs.Args().empty()) return UsageError("unexpected argument " + fs.Args().front());
    if (to->empty()) return UsageError(cmd + ": --to is required");
    if (path && path->empty()) return UsageError(cmd + ": --path is required");
    if (cmd == "message" && text->empty()) return UsageError("message: --text is required");

    json::Ordered v = json::Ordered::object();
    v["recipient"] = *to;
    if (cmd == "message") {
      target = "/api/send-message";
      v["message"] = *text;
    } else if (cmd == "file") {
      target = "/api/send-file";
      v["file_path"] = *path;
      if (!text->empty()) v["caption"] = *text;
    } else {
      target = "/api/send-file-with-message";
      v["file_path"] = *path;
      v["voucher_type"] = *type;
      v["message"] = *message;
    }
    if (!key->empty()) v["idempotency_key"] = *key;
    body = json::Encode(v);
  } else if (cmd == "call") {
    if (int rc = ParseFlags(fs, args); rc >= 0) return rc;
    const auto& rest = fs.Args();
    if (rest.size() < 2 || rest.size() > 3) return UsageError("call: want METHOD PATH [BODY]");
    method = rest[0];
    target = rest[1];
    if (rest.size() == 3) body = rest[2];
    if (target.empty() || target.front() != '/') return UsageError("call: PATH must begin with /");
  } else {
    return UsageError("unknown command " + cmd);
  }

  auto t = ResolveTarget(common);
  if (!t) {
    std::fprintf(stderr, "parlevo-send: %s\n", t.error().message().c_str());
    return kExitFailure;
  }
  return Send(*t, *common.timeout, method, target, body);
}

}  // namespace
}  // namespace parlevo

int main(int argc, char** argv) { return parlevo::Run(argc, argv); }
