#include "tray/call_service.hpp"

#include "handshake/handshake.hpp"
#include "loopback/client_sign.hpp"

namespace parlevo::tray {

Result<WebReply> callService(const Context& ctx, std::string_view method, std::string_view target,
                             std::string_view body) {
  // Read at every call: the service publishes a new port at each start.
  ASSIGN_OR_RETURN(handshake::Rendezvous rv, handshake::Load());
  ASSIGN_OR_RETURN(loopback::HeaderList headers,
                   loopback::SignedHeaders(rv.Secret, method, target, body, SystemNow()));
  if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
  return Fetch(ctx, WebRequest{
                        .method = std::string(method),
                        .url = "http://127.0.0.1:" + std::to_string(rv.Port) + std::string(target),
                        .headers = std::move(headers),
                        .body = std::string(body),
                        .budget = std::chrono::seconds(30),
                        .max_answer = 4 << 20,
                    });
}

}  // namespace parlevo::tray
