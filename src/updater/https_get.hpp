// One HTTPS GET whose body is handed over piece by piece as it arrives, so that nothing large is
// ever held in memory. Redirects are followed only to other HTTPS addresses.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"

namespace parlevo::updater {

struct HttpsOptions {
  std::string user_agent;
  std::string ca_file;  // trusted certificates in PEM; empty: the system's store
};

struct ResponseHead {
  int status = 0;
  int64_t content_length = -1;  // -1 when the server did not declare it
};

// Either callback returns false to stop reading; the call then succeeds and the caller knows why.
using OnHead = std::function<bool(const ResponseHead&)>;
using OnBody = std::function<bool(std::string_view chunk)>;

// GETs url, following at most 10 redirects. Errors: a URL that is not HTTPS (also as a redirect
// target), transport and certificate failures, a reply that breaks HTTP/1.1's framing (a head over
// 32 KiB or garbled, a body shorter than declared, bad chunks, a coding other than chunked), and
// ctx's error when it ends first (the connection is cut at once, even while the server is silent).
Status HttpsGet(const Context& ctx, const std::string& url, const HttpsOptions& opts, const OnHead& on_head,
                const OnBody& on_body);

}  // namespace parlevo::updater
