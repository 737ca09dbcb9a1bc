// parlevo-send: signs and posts one request to the running service exactly as the accounting
// program's connector does, prints the service's reply body, and exits non-zero on any failure.
#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "base/flags.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "handshake/handshake.hpp"
#include "httpapi/qr.hpp"
#include "loopback/client_sign.hpp"
#include "loopback/sign.hpp"
#include "platform/registry.hpp"
#include "platform/broken_pipe.hpp"

namespace parlevo {
namespace {

// Returned both when no reply came and when the reply itself reports a failure. kExitUsage is
// returned only before a request is sent, so a script can tell a mistyped command from a service
// that refused or did not answer.
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

constexpr const char* kUsage = R"(Usage: parlevo-send <command> [options]

Sends one signed request to the Parlevox service on 127.0.0.1, using the port and signing
secret that the service published in the registry, and prints the service's reply.
Exits 0 on a 2xx reply, 1 on any other reply, a reply that says "success": false, or a
failure, 2 on bad usage.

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
  qr [--wait S] [--dark-text]
      Link WhatsApp: shows the QR code to scan from the phone (WhatsApp, Settings,
      Linked Devices, Link a Device) and waits until it is scanned (exit 0) or has
      expired, or S seconds (default 300) have passed (exit 1). --dark-text draws it
      for a terminal with dark text on a light background.

  N is the recipient's mobile number (ten digits, or with country code).
  K is an idempotency key: the same key is queued only once.

Options of every command:
  --port P          use this port instead of the published one
  --secret-hex H    use this secret (64 hex digits) instead of the published one
  --timeout S       seconds to wait for the reply (default 30)
)";

// secret holds the decoded key bytes, not the hex text. port is wider than 16 bits, so a value
// above 65535 can still be seen and refused at the end of ResolveTarget instead of wrapping into a
// valid one.
struct Target {
  uint64_t port = 0;
  std::string secret;
};

// Pointers to the option values. They hold the defaults until ParseFlags has run, so read them
// only after it.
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

// An option given on the command line wins over the published value. The registry is read when at
// least one of the two is missing: with only --port 9000, the secret still comes from the registry
// and the loaded port is then replaced by 9000. With both given, the registry is not touched.
Result<Target> ResolveTarget(const Common& c) {
  Target t;
  if (*c.port == 0 || c.secret_hex->empty()) {
    auto loaded = handshake::Load();
    if (!loaded) {
      return Fail(Error(loaded.error().message() + " (read from " + platform::RegistryPlace() +
                        "; is parlevo-svc running, and does PARLEVO_REGISTRY_DIR name the folder it uses?)"));
    }
    handshake::Rendezvous rv = std::move(*loaded);
    t.port = rv.Port;
    t.secret = std::move(rv.Secret);
  }
  if (*c.port != 0) {
    // Checked before the cast to unsigned: -1 would become 18446744073709551615, and the message
    // would no longer show what was typed.
    if (*c.port < 0 || *c.port > 65535) return Fail("port " + std::to_string(*c.port) + " out of range");
    t.port = static_cast<uint64_t>(*c.port);
  }
  if (!c.secret_hex->empty()) {
    auto raw = loopback::HexDecode(*c.secret_hex);
    // The size is compared in bytes after decoding, two hex digits to a byte, so 64 digits must
    // give 32 bytes.
    if (!raw || raw->size() != loopback::kSecretSize) return Fail("secret-hex must be 64 hex digits");
    t.secret = std::move(*raw);
  }
  // A port from the command line is already within 1 to 65535 here, so only a published one can
  // fail this test, 0 included.
  if (t.port == 0 || t.port > 65535) return Fail("published port " + std::to_string(t.port) + " is not usable");
  return t;
}

// One exchange with the service: the reply, or why there is none.
struct Reply {
  // Stays 0 when the request got no reply.
  int status = 0;
  std::string body;
  std::string error;  // set when no reply came

  // Ends the command for a Reply whose error is set: prints the error and gives the exit status,
  // so callers can write Failed(...).Exit(). The body is not printed.
  int Exit() const {
    std::fprintf(stderr, "parlevo-send: %s\n", error.c_str());
    return kExitFailure;
  }
};

Reply Failed(int status, std::string error) { return Reply{.status = status, .error = std::move(error)}; }

// Signs over the decoded path without its query, the exact body bytes, a fresh nonce and the
// current whole second, then sends.
Reply Call(const Target& t, int64_t timeout_sec, const std::string& method, const std::string& target,
           const std::string& body) {
  // The signature covers these exact body bytes, so the same string goes into req.body below;
  // changing or re-encoding it after this point would make the signature wrong. Each call signs
  // anew, which lets ShowQR poll with the same request again and again.
  auto signed_headers = loopback::SignedHeaders(t.secret, method, target, body, SystemNow());
  if (!signed_headers) return Failed(0, signed_headers.error().message());
  httplib::Request req;
  req.method = method;
  req.path = target;
  req.body = body;
  for (auto& [name, value] : *signed_headers) req.set_header(name, value);
  if (!body.empty()) req.set_header("Content-Type", "application/json");

  httplib::Client cli("127.0.0.1", static_cast<int>(t.port));
  cli.set_connection_timeout(std::chrono::seconds(5));
  // Zero or a negative --timeout falls back to 30. The option limits only the wait for the reply;
  // connecting and writing have their own limits.
  cli.set_read_timeout(std::chrono::seconds(timeout_sec > 0 ? timeout_sec : 30));
  cli.set_write_timeout(std::chrono::seconds(30));
  httplib::Result res = cli.send(req);
  // True only when the exchange itself failed. An HTTP error such as 404 or 500 is still a reply
  // and goes on to Judge.
  if (!res) {
    const std::string addr = "127.0.0.1:" + std::to_string(t.port);
    if (res.error() == httplib::Error::Connection) {
      return Failed(0, "connection refused: is parlevo-svc running? (" + addr + ")");
    }
    return Failed(0, method + " " + target + " on " + addr + ": " + httplib::to_string(res.error()));
  }
  return Reply{.status = res->status, .body = std::move(res->body)};
}

// What the reply says: a status outside 2xx, or a JSON object with "success": false, is a failure.
int Judge(const Reply& r) {
  if (r.status < 200 || r.status > 299) {
    std::fprintf(stderr, "parlevo-send: HTTP %d\n", r.status);
    return kExitFailure;
  }
  // On a 2xx status, a body that is not JSON, is not an object or has no "success" counts as
  // success. So does a "success" that is not a boolean, such as the string "false"; get is reached
  // only for a real boolean.
  auto parsed = json::Parse(r.body);
  if (parsed && parsed->is_object()) {
    auto it = parsed->find("success");
    if (it != parsed->end() && it->is_boolean() && !it->get<bool>()) {
      std::fprintf(stderr, "parlevo-send: the service answered \"success\": false\n");
      return kExitFailure;
    }
  }
  return 0;
}

// The body goes to stdout byte for byte, with no newline added, even when the status is a failure,
// so the caller can read the service's own error. It is flushed before Judge writes its verdict to
// stderr, which keeps the two in order on a shared terminal.
int Print(const Reply& r) {
  if (!r.error.empty()) {
    std::fprintf(stderr, "parlevo-send: %s\n", r.error.c_str());
    return kExitFailure;
  }
  std::fwrite(r.body.data(), 1, r.body.size(), stdout);
  std::fflush(stdout);
  return Judge(r);
}

// Shows the pairing QR while the session waits for a scan, a new one each time WhatsApp changes
// it, until the session is connected, the wait runs out, or the QR is gone without a link.
int ShowQR(const Target& t, int64_t timeout_sec, int64_t wait_sec, bool dark_text) {
  // The steady clock keeps the wait the same length when the PC's time is changed.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(wait_sec > 0 ? wait_sec : 300);
  // The QR last drawn. Being non-empty also records that a code was shown at all, which the expiry
  // test below relies on.
  std::string shown;
  std::string told;  // the reason last printed for there being no QR
  for (;;) {
    Reply r = Call(t, timeout_sec, "GET", "/api/whatsapp/qr", "");
    if (!r.error.empty()) return r.Exit();
    // The body goes to stderr here, as stdout carries the QR for the user.
    if (Judge(r) != 0) {
      std::fwrite(r.body.data(), 1, r.body.size(), stderr);
      return kExitFailure;
    }
    auto body = json::Parse(r.body);
    if (!body || !body->is_object()) return Failed(0, "unexpected reply: " + r.body).Exit();
    const std::string state = body->value("state", "");
    const std::string qr = body->value("qr", "");
    // Tested before anything about the QR, so a PC that is already linked ends with 0 on the first
    // poll.
    if (state == "connected") {
      std::printf("WhatsApp is linked and connected.\n");
      return 0;
    }
    // Why no QR comes (no internet, a ban): said once per reason, with the attempt times it carries.
    const std::string detail = body->value("state_detail", "");
    // The text before " Last attempt" is the reason: "No internet. Last attempt 10:05" and the
    // same with 10:06 both give "No internet.", so only the first is printed. Without that marker,
    // find gives npos and substr keeps the whole text. An empty detail prints nothing but clears
    // told, so a reason that comes back later is said again.
    if (const std::string reason = detail.substr(0, detail.find(" Last attempt")); qr.empty() && reason != told) {
      if (!detail.empty()) std::fprintf(stderr, "parlevo-send: %s\n", detail.c_str());
      told = reason;
    }
    if (!qr.empty() && qr != shown) {
      auto drawn = httpapi::qrDataURLToTerminalText(qr, dark_text);
      if (!drawn) return Failed(0, drawn.error().message()).Exit();
      std::printf("\n%s\nScan this with WhatsApp on your phone: Settings > Linked Devices > Link a Device.\n"
                  "Waiting for the scan (a new code appears here when WhatsApp changes it)...\n",
                  drawn->c_str());
      // Remembered so that the polls that return the same code do not draw it again each second.
      shown = qr;
    } else if (qr.empty() && !shown.empty() && state != "awaiting_qr" && state != "connecting") {
      // Reached only after a code was shown and has gone. While the state is awaiting_qr or
      // connecting, a missing code may be just the gap before the next one, so the loop goes on.
      std::fprintf(stderr, "parlevo-send: the QR code expired without a scan (WhatsApp is %s); run parlevo-send qr again\n",
                   state.c_str());
      return kExitFailure;
    }
    // The flush also makes the code appear at once when stdout is a pipe, which stdio buffers in
    // full.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) return kExitFailure;  // nobody reads us any more
    // Tested after the reply is handled, so there is at least one poll and a link seen in the last
    // round still counts.
    if (std::chrono::steady_clock::now() >= until) {
      std::fprintf(stderr, "parlevo-send: no scan within %lld s (WhatsApp is %s)\n", static_cast<long long>(wait_sec),
                   state.c_str());
      return kExitFailure;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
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
  // Asking for help is not an error, so it ends with 0. Callers test for rc >= 0, which both
  // statuses meet and -1 does not.
  return Is(st.error(), kErrHelp) ? 0 : kExitUsage;
}

int Run(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return UsageError("missing command");
  // The command must come first: in "--port 9000 message", "--port" is taken as the command and
  // refused as unknown.
  const std::string cmd = args.front();
  args.erase(args.begin());
  if (cmd == "-h" || cmd == "-help" || cmd == "--help" || cmd == "help") {
    std::fputs(kUsage, stdout);
    return 0;
  }

  FlagSet fs("parlevo-send " + cmd);
  Common common = AddCommon(fs);
  // The queueing commands keep POST and fill in target and body; call replaces the method and
  // target and may leave the body empty.
  std::string method = "POST", target, body;

  if (cmd == "message" || cmd == "file" || cmd == "voucher") {
    std::string* to = fs.String("to", "", "recipient's mobile number");
    std::string* key = fs.String("key", "", "idempotency key");
    // Each option is registered only for the commands that take it, so the parser refuses it
    // elsewhere. The pointers of the others stay null, and the code below must test cmd or the
    // pointer before using them.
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
      // An empty option is left out of the request rather than sent as an empty string; the
      // idempotency key below is treated the same way.
      if (!text->empty()) v["caption"] = *text;
    } else {
      target = "/api/send-file-with-message";
      v["file_path"] = *path;
      v["voucher_type"] = *type;
      v["message"] = *message;
    }
    if (!key->empty()) v["idempotency_key"] = *key;
    body = json::Encode(v);
  } else if (cmd == "qr") {
    int64_t* wait = fs.Int("wait", 300, "seconds to wait for the scan");
    bool* dark_text = fs.Bool("dark-text", false, "draw for dark text on a light background");
    if (int rc = ParseFlags(fs, args); rc >= 0) return rc;
    if (!fs.Args().empty()) return UsageError("unexpected argument " + fs.Args().front());
    auto t = ResolveTarget(common);
    if (!t) return Failed(0, t.error().message()).Exit();
    // qr polls in its own loop and does not reach the single send at the end.
    return ShowQR(*t, *common.timeout, *wait, *dark_text);
  } else if (cmd == "call") {
    if (int rc = ParseFlags(fs, args); rc >= 0) return rc;
    const auto& rest = fs.Args();
    // BODY must be one argument: JSON with unquoted spaces is split by the shell and makes the
    // count too high.
    if (rest.size() < 2 || rest.size() > 3) return UsageError("call: want METHOD PATH [BODY]");
    method = rest[0];
    target = rest[1];
    if (rest.size() == 3) body = rest[2];
    // The empty test comes first because front() on an empty string is undefined.
    if (target.empty() || target.front() != '/') return UsageError("call: PATH must begin with /");
  } else {
    return UsageError("unknown command " + cmd);
  }

  // Resolved only after the arguments are checked, so bad usage gives 2 even when the service is
  // not running.
  auto t = ResolveTarget(common);
  if (!t) return Failed(0, t.error().message()).Exit();
  return Print(Call(*t, *common.timeout, method, target, body));
}

}  // namespace
}  // namespace parlevo

int main(int argc, char** argv) {
  (void)parlevo::platform::IgnoreBrokenPipe();  // a closed stdout is then a write error, seen below
  return parlevo::Run(argc, argv);
}
