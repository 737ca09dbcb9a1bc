/*
 * Runs the user-facing self-test: each check turns a probe or a piece of state into a name, a pass
 * flag and a message. RunSelfTest calls them one after another and returns the results in a fixed
 * order. The internet and Tally checks open real connections with time limits, while the others
 * judge values or callbacks handed in by the caller. The internet result is then compared with the
 * session's own account, so a reachable probe address cannot hide that WhatsApp is unreachable. A
 * failing check does not stop the ones after it.
 */
#include "httpapi/diagnostics.hpp"

#include <httplib.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/net.hpp"

#ifndef PARLEVO_INTERNET_PROBE_DEFAULT
// Used when the build defines no other address; the environment variable still overrides either at
// run time.
#define PARLEVO_INTERNET_PROBE_DEFAULT "8.8.8.8:53"
#endif

namespace parlevo::httpapi {
namespace {

// The limit itself still passes: 20 pending is fine and 21 fails.
constexpr int64_t kQueueWarnPending = 20;
const char kNoSession[] = "WhatsApp client initialise nahi hua. Service restart karein.";

// Splits "host:port", "[v6]:port"; the port is required.
bool SplitHostPort(std::string_view hp, std::string* host, std::string* port) {
  // Splits at the last colon because an IPv6 host has colons of its own: "[::1]:9000" gives
  // "[::1]" and "9000", and the brackets are then dropped.
  size_t colon = hp.rfind(':');
  // Also refuses a trailing colon with no port, such as "host:".
  if (colon == std::string_view::npos || colon + 1 >= hp.size()) return false;
  std::string_view h = hp.substr(0, colon);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  *host = std::string(h);
  *port = std::string(hp.substr(colon + 1));
  // For ":80" the outputs are already written when this returns false, so callers must go by the
  // result.
  return !host->empty();
}

}  // namespace

json::Ordered DiagCheckJSON(const diagCheck& c) {
  json::Ordered j = json::Ordered::object();
  j["name"] = c.name;
  j["pass"] = c.pass;
  j["message"] = c.message;
  return j;
}

std::string InternetProbeAddress() {
  const char* env = std::getenv("PARLEVO_INTERNET_PROBE");
  // A variable that is set but empty counts as unset.
  if (env && *env) return env;
  return PARLEVO_INTERNET_PROBE_DEFAULT;
}

Status DialTCP(const Context& ctx, std::string_view host_port, std::chrono::milliseconds timeout) {
  std::string host, port;
  if (!SplitHostPort(host_port, &host, &port)) return Fail("dial: bad address " + std::string(host_port));
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The earlier limit wins: with a 5 second timeout and 2 seconds left in the context, the dial
  // gets 2.
  if (ctx.deadline()) deadline = std::min(deadline, *ctx.deadline());
  return platform::DialTcp(ctx, host, port, deadline);
}

diagCheck CheckInternet(const Context& ctx, std::string_view host_port, std::chrono::milliseconds timeout) {
  if (DialTCP(ctx, host_port, timeout))
    return {"Internet Connection", true, "Internet connection theek hai."};
  return {"Internet Connection", false, "Internet connection nahi hai. Apna WiFi ya data check karein."};
}

diagCheck InternetAgreesWithSession(diagCheck internet, const SessionView& s) {
  // Only a passing probe can be overturned; a failed one keeps its own message. The match is on
  // the start of the detail text, so the session's wording and this prefix must change together.
  if (!internet.pass || !s.detail.starts_with("cannot reach WhatsApp: ")) return internet;
  return {internet.name, false,
          "Internet chal raha hai, lekin WhatsApp tak nahi pahunch pa rahe (" + s.detail +
              ") WiFi/data, firewall ya proxy check karein."};
}

diagCheck CheckBackend() { return {"Backend Service", true, "Parlevox service chal raha hai."}; }

diagCheck CheckWhatsAppConnection(const SessionView& s) {
  if (!s.present) return {"WhatsApp Connection", false, kNoSession};
  if (s.connected) return {"WhatsApp Connection", true, "WhatsApp se connected hai."};
  return {"WhatsApp Connection", false,
          "WhatsApp se connection nahi hai. Dashboard mein QR code scan karein ya Reconnect button dabayein."};
}

diagCheck CheckWhatsAppQR(const SessionView& s) {
  // This must come first: an absent session also has lifecycle false and would otherwise pass as
  // skipped.
  if (!s.present) return {"WhatsApp QR Code", false, kNoSession};
  if (s.connected) return {"WhatsApp QR Code", true, "WhatsApp already connected hai. QR check skipped."};
  // No lifecycle support means that no QR code can be expected, so its absence is not a failure.
  if (!s.lifecycle)
    return {"WhatsApp QR Code", true, "Test environment main LifecycleClient support nahi hai. QR check skipped."};
  if (!s.qr.empty()) return {"WhatsApp QR Code", true, "QR code sahi se generate aur render ho raha hai."};
  return {"WhatsApp QR Code", false,
          "QR code generate nahi hua. Dashboard refresh karein ya WhatsApp reconnect karein."};
}

diagCheck CheckMessageQueue(const Result<QueueCounts>& counts) {
  // An unreadable queue fails the check and shows the cause to the user.
  if (!counts) return {"Message Queue", false, "Queue status check nahi ho paya: " + counts.error().message()};
  if (counts->pending > kQueueWarnPending)
    return {"Message Queue", false,
            std::to_string(counts->pending) + " messages pending hain. Sab dheere-dheere send honge."};
  return {"Message Queue", true,
          "Queue theek hai — " + std::to_string(counts->pending) + " pending, " + std::to_string(counts->sent) +
              " sent, " + std::to_string(counts->dead) + " failed."};
}

diagCheck CheckCOMRegistration(const std::function<bool()>& class_key_opens) {
  // An empty callback counts as not registered.
  if (class_key_opens && class_key_opens())
    return {"COM DLL Registration", true, "COM DLL sahi se registered hai."};
  return {"COM DLL Registration", false, "Parlevox COM DLL register nahi hai. Setup dubara run karein."};
}

diagCheck CheckTally(const Context& ctx, std::string_view host_port, std::chrono::milliseconds timeout) {
  // One result serves a bad address, an ended context and a silent server, since the user's remedy
  // is the same.
  const diagCheck fail{"Tally Connection", false,
                       "TallyPrime chal nahi raha ya port 9000 band hai. TallyPrime kholein aur dubara try karein."};
  std::string host, port;
  if (!SplitHostPort(host_port, &host, &port)) return fail;
  int port_num = std::atoi(port.c_str());
  if (port_num <= 0 || port_num > 65535 || ctx.Done()) return fail;
  httplib::Client cli(host, port_num);
  // Whole seconds and the remainder go separately: 1500 ms becomes 1 s and 500000 us.
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(timeout);
  auto usecs = std::chrono::duration_cast<std::chrono::microseconds>(timeout - secs);
  // Connecting, reading and writing each get the full timeout, so it is not one limit for the
  // whole request.
  cli.set_connection_timeout(secs.count(), usecs.count());
  cli.set_read_timeout(secs.count(), usecs.count());
  cli.set_write_timeout(secs.count(), usecs.count());
  bool answered = false;
  // Stop at the status line and headers: the body is never read.
  auto res = cli.Get(
      "/", [&](const httplib::Response&) { answered = true; return false; },
      [](const char*, size_t) { return false; });
  // Returning false from the header callback cancels the request, so res holds an error even
  // though the server replied. The answered flag is what records success then.
  if (answered || res) return {"Tally Connection", true, "TallyPrime se connection theek hai."};
  return fail;
}

std::vector<diagCheck> RunSelfTest(const Context& ctx, const SelfTestInputs& in) {
  std::vector<diagCheck> out;
  out.push_back(InternetAgreesWithSession(CheckInternet(ctx, in.internet_probe), in.session));
  out.push_back(CheckBackend());
  out.push_back(CheckWhatsAppConnection(in.session));
  out.push_back(CheckWhatsAppQR(in.session));
  // A missing callback is turned into a failed result, so the queue check reports it like any
  // other read error.
  out.push_back(CheckMessageQueue(in.queue_counts ? in.queue_counts()
                                                  : Result<QueueCounts>(Fail("outbox not initialized"))));
  out.push_back(CheckCOMRegistration(in.class_key_opens));
  out.push_back(CheckTally(ctx, in.tally_address));
  return out;
}

}  // namespace parlevo::httpapi
