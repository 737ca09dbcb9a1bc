// Calling the service's loopback API as a signing client: port and secret from the registry
// rendezvous, the request signed over its path, the answer read up to 4 MiB.
#pragma once

#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "tray/web_client.hpp"

namespace parlevo::tray {

// Sends method to target (path and optional query) with body. Errors: the rendezvous' own
// ("handshake: service has not published port/secret", "handshake: secret malformed"),
// "invalid target: ...", "nonce: ...", or the transport's. Any HTTP status is a reply.
// THREAD-SAFETY: safe from any thread.
Result<WebReply> callService(const Context& ctx, std::string_view method, std::string_view target,
                             std::string_view body);

}  // namespace parlevo::tray
