#include "tray/call_service.hpp"

#include <mutex>
#include <optional>

#include "handshake/handshake.hpp"
#include "loopback/client_sign.hpp"
#include "tray/service_client.hpp"

namespace parlevo::tray {
namespace {

// The rendezvous is read again at most this often; a service that restarts on a new port in the
// meantime is found by the retry below.
constexpr auto kRendezvousTTL = std::chrono::seconds(1);

struct Channel {
  std::mutex mu;
  std::optional<handshake::Rendezvous> rv;  // guarded by mu
  SteadyTime loaded_at{};                   // guarded by mu
  ServiceClient client;
};

Channel& TheChannel() {
  static Channel* channel = new Channel();  // shared by every caller until the process ends
  return *channel;
}

Result<handshake::Rendezvous> Rendezvous(Channel& ch, bool fresh, bool* from_cache) {
  std::lock_guard lock(ch.mu);
  const auto now = std::chrono::steady_clock::now();
  *from_cache = !fresh && ch.rv && now - ch.loaded_at < kRendezvousTTL;
  if (*from_cache) return *ch.rv;
  auto rv = handshake::Load();
  if (!rv) {
    ch.rv.reset();
    return rv;
  }
  if (ch.rv && ch.rv->Port != rv->Port) ch.client.Clear();
  ch.rv = *rv;
  ch.loaded_at = now;
  return rv;
}

Result<WebReply> Send(Channel& ch, const Context& ctx, const handshake::Rendezvous& rv, std::string_view method,
                      std::string_view target, std::string_view body) {
  ASSIGN_OR_RETURN(loopback::HeaderList headers,
                   loopback::SignedHeaders(rv.Secret, method, target, body, SystemNow()));
  if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
  return ch.client.Fetch(ctx, ServiceCall{
                                 .port = static_cast<int>(rv.Port),
                                 .method = method,
                                 .target = target,
                                 .headers = &headers,
                                 .body = body,
                                 .budget = std::chrono::seconds(30),
                                 .max_answer = 4 << 20,
                             });
}

}  // namespace

Result<WebReply> callService(const Context& ctx, std::string_view method, std::string_view target,
                             std::string_view body) {
  Channel& ch = TheChannel();
  bool cached = false;
  ASSIGN_OR_RETURN(handshake::Rendezvous rv, Rendezvous(ch, false, &cached));
  Result<WebReply> reply = Send(ch, ctx, rv, method, target, body);
  if (reply || !cached) return reply;
  // Sent with remembered values that the service may have replaced by restarting: when the
  // registry now says otherwise, the request never reached that service and goes again.
  bool again = false;
  ASSIGN_OR_RETURN(handshake::Rendezvous now, Rendezvous(ch, true, &again));
  if (now.Port == rv.Port && now.Secret == rv.Secret) return reply;
  return Send(ch, ctx, now, method, target, body);
}

}  // namespace parlevo::tray
