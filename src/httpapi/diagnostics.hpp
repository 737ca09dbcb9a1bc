// The self-test behind /api/diagnostics: seven checks with texts written for the user.
//
// Each check is a free function over plain inputs or a small probe, so the handler composes them
// from the live service and tests run them against local fakes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"

namespace parlevo::httpapi {

struct diagCheck {
  std::string name;
  bool pass = false;
  std::string message;
};
json::Ordered DiagCheckJSON(const diagCheck& c);

// What the self-test reads of the WhatsApp session.
struct SessionView {
  bool present = false;    // a session object exists
  bool connected = false;
  bool lifecycle = false;  // the session offers the lifecycle operations (QR and state)
  std::string qr;
  std::string detail;  // why WhatsApp is down, as the session tells it
};

struct QueueCounts {
  int64_t pending = 0;
  int64_t sent = 0;
  int64_t dead = 0;
};

// The registry key of the Tally-side connector's COM class under HKEY_CLASSES_ROOT.
inline constexpr std::string_view kConnectorClassKey = "CLSID\\{3C9F0E2D-B4E5-4A3C-0D8F-2345678901BC}";

inline constexpr std::chrono::seconds kInternetProbeTimeout{5};
inline constexpr std::chrono::seconds kTallyProbeTimeout{3};

// host:port dialled by the internet check: PARLEVO_INTERNET_PROBE when set, else the build default.
std::string InternetProbeAddress();

// Opens a TCP connection to host:port within timeout (and the context) and closes it at once.
Status DialTCP(const Context& ctx, std::string_view host_port, std::chrono::milliseconds timeout);

diagCheck CheckInternet(const Context& ctx, std::string_view host_port,
                        std::chrono::milliseconds timeout = kInternetProbeTimeout);
// The internet check as the user reads it beside the WhatsApp card: a probe that answers while
// the session cannot reach WhatsApp is no healthy connection.
diagCheck InternetAgreesWithSession(diagCheck internet, const SessionView& s);
diagCheck CheckBackend();
diagCheck CheckWhatsAppConnection(const SessionView& s);
diagCheck CheckWhatsAppQR(const SessionView& s);
// more than 20 pending fails the check.
diagCheck CheckMessageQueue(const Result<QueueCounts>& counts);
// class_key_opens reports whether kConnectorClassKey opens for reading.
diagCheck CheckCOMRegistration(const std::function<bool()>& class_key_opens);
// An HTTP GET of "/" on host:port; any HTTP answer passes, whatever its status.
diagCheck CheckTally(const Context& ctx, std::string_view host_port,
                     std::chrono::milliseconds timeout = kTallyProbeTimeout);

// The inputs of one self-test run.
struct SelfTestInputs {
  std::string internet_probe;  // host:port
  std::string tally_address;   // host:port
  SessionView session;
  std::function<Result<QueueCounts>()> queue_counts;
  std::function<bool()> class_key_opens;
};

// Runs the seven checks in order on the calling thread (up to about 8 seconds when both probes
// time out).
std::vector<diagCheck> RunSelfTest(const Context& ctx, const SelfTestInputs& in);

}  // namespace parlevo::httpapi
