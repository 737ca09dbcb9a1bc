// One HTTP or HTTPS exchange with a bounded time and a bounded answer: what the tray's calls to
// the service, the internet probes, the release check and the issue report have in common.
#pragma once

#include <chrono>
#include <cstddef>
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

}  // namespace parlevo::tray
