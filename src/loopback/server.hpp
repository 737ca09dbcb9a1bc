// The HTTP server of the local API: listens on 127.0.0.1 on a port the system picks, reads each
// request in full and hands it to one Handler on a thread of its own. A connection holds a thread
// only while a request whose headers have all arrived is being served.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "loopback/authenticator.hpp"
#include "loopback/http.hpp"

namespace parlevo::loopback {

struct ServerOptions {
  std::string host = "127.0.0.1";
  int port = 0;  // 0: the system picks a free port
  // Bodies longer than this are not kept: the handler gets the request with body_error set
  // (kErrBodyTooLarge). Match it to the Authenticator's MaxBody.
  int64_t max_body = kDefaultMaxBody;
  // A request declaring a body longer than this is refused before its body is read (413 to the
  // handler as kErrBodyTooLarge, with an empty body). 0: max_body. A larger figure lets the
  // handler see the first max_body bytes of a longer body, the rest being read and dropped.
  int64_t max_payload = 0;
  // Requests served at once; more wait for a thread. Connections that are idle or still sending
  // their headers hold no thread.
  size_t max_threads = 128;
  // The whole header block, from the accept for a connection's first request and from the first
  // byte for later ones; also each read of the body. A connection past it is closed.
  std::chrono::seconds header_timeout{10};
  std::chrono::seconds request_timeout{30};  // the whole body
  std::chrono::seconds write_timeout{60};
  std::chrono::seconds idle_timeout{120};    // an idle keep-alive connection
  size_t keep_alive_max_requests = 10000;
  // Asked for every request that may carry a body, with the body not yet read; a refused request
  // is answered and its connection closed. Null: every body is read up to max_body.
  BodyGateFn body_gate;
  // Bytes per second a body must keep up, on average, once body_grace has passed since its
  // headers; a slower one is cut off. 0: no minimum.
  int64_t min_body_rate = 0;
  std::chrono::seconds body_grace{5};
  // Connections one source address may hold at once; further ones are closed at accept. 0: no cap.
  size_t max_conns_per_address = 0;
  // After a reply, how long a thread busy-waits for the same client's next request before it
  // sleeps (see loopback/spin.hpp), for a client that has been sending back to back. 0: never.
  std::chrono::microseconds spin_for_next{0};
};

// Server owns the listener, the HTTP engine and its threads. Start once, Shutdown once.
// THREAD-SAFETY: Addr and Port may be called from any thread after Start; Start and Shutdown
// from one owner thread. The handler runs concurrently on the server's threads.
class Server {
 public:
  explicit Server(Handler handler, ServerOptions options = {});
  ~Server();  // shuts down with a 5-second limit when still running
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and starts serving in the background. Error: "loopback: listen: %w".
  Status Start();
  // "127.0.0.1:<port>", or "" before Start.
  std::string Addr() const;
  // The bound TCP port, or 0 before Start.
  int Port() const;
  // Stops accepting, closes idle connections and lets active requests finish until the context
  // ends. Nothing happens before Start. When the deadline passes first, the connections still
  // served are cut off, their handlers are waited for all the same (they use what the caller
  // destroys next), and the context's error is returned.
  Status Shutdown(const Context& ctx);

 private:
  struct Core;
  std::shared_ptr<Core> core_;
  ServerOptions options_;
  int port_ = 0;
  bool started_ = false;
  bool stopped_ = false;
};

}  // namespace parlevo::loopback
