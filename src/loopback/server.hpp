// The HTTP server of the local API: listens on 127.0.0.1 on a port the system picks, reads each
// request in full and hands it to one Handler on a thread of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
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
  // Each connection holds a thread while it is open (also while idle between keep-alive
  // requests), so the pool grows with the connections up to this many.
  size_t max_threads = 128;
  std::chrono::seconds header_timeout{10};   // per read while the request is read
  std::chrono::seconds request_timeout{30};  // the whole body
  std::chrono::seconds write_timeout{60};
  std::chrono::seconds idle_timeout{120};    // an idle keep-alive connection
  size_t keep_alive_max_requests = 10000;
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
  // Stops accepting, lets active requests finish and closes idle connections, waiting until the
  // context ends at most. Nothing happens before Start. When the deadline passes first the
  // remaining requests finish in the background and the context's error is returned.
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
