// One HTTP or HTTPS exchange with a bounded time and a bounded answer: what the tray's calls to
// the service, the internet probes, the release check and the issue report have in common.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "loopback/http.hpp"

namespace parlevo::tray {

// A URL that names no http or https origin; nothing was sent.
inline constexpr Sentinel kErrBadURL{"invalid URL"};

struct WebRequest {
  std::string method = "GET";
  std::string url;  // "http(s)://host[:port]/path?query"
  loopback::HeaderList headers;
  std::string body;
  std::chrono::milliseconds budget{30000};  // the whole exchange
  size_t max_answer = 4 << 20;               // a longer answer is cut here, not refused
  std::string ca_file;                       // HTTPS: trusted authorities; empty: the system's
};

struct WebReply {
  int status = 0;
  std::string body;
};

// Sends the request and reads the answer. Transport failures (refused, time-out, bad
// certificate, malformed URL) are errors; any HTTP status is a reply.
// THREAD-SAFETY: safe from any thread; every call has its own connection.
Result<WebReply> Fetch(const Context& ctx, const WebRequest& req);

// Fetch over kept-alive connections: a caller that talks to the same server many times a second
// (the dashboard's proxy) pays for connecting once per connection, not once per request. Idle
// connections are kept per origin, a few at most; one that the server has closed is replaced.
// THREAD-SAFETY: safe from any thread; each exchange has a connection to itself.
class ConnectionPool {
 public:
  ConnectionPool();
  ~ConnectionPool();
  Result<WebReply> Fetch(const Context& ctx, const WebRequest& req);
  // Closes the idle connections (say, when the server moved to another port).
  void Clear();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace parlevo::tray
