// A TLS client connection whose every wait is bounded by a Context, for the updater's HTTPS GET.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"

namespace parlevo::updater {

struct TlsTrust {
  std::string ca_file;  // trusted certificates in PEM; empty: the system's store
};

// The certificates and settings shared by the connections of one download; opaque here.
class TlsClient {
 public:
  // Error: "cannot load the trusted certificates" (ca_file unreadable or holding none).
  static Result<std::shared_ptr<TlsClient>> Make(const TlsTrust& trust);
  virtual ~TlsClient() = default;
};

// One connection, verified against the trusted certificates and the host name or IP address it
// was opened for. Reads come off the socket up to 256 KiB at a time. A wait ends with the context's
// error at its deadline, or at once when it is cancelled, even while the server sends nothing.
// THREAD-SAFETY: one thread at a time; cancelling the context from any thread is safe.
class TlsStream {
 public:
  // host is a DNS name or an IP address literal (IPv6 without brackets). Errors: the context's,
  // "cannot connect to the server (...)", "server certificate is not trusted", "server
  // certificate is not valid for <host>", "TLS handshake failed".
  static Result<std::unique_ptr<TlsStream>> Open(const Context& ctx, const std::shared_ptr<TlsClient>& client,
                                                 const std::string& host, const std::string& port);
  virtual ~TlsStream() = default;

  // Sends all of data. Errors: the context's, "connection broken while sending the request".
  virtual Status Write(std::string_view data) = 0;
  // Up to size bytes as soon as any arrive; 0 when the server has closed the connection.
  // Errors: the context's, "connection broken while reading the reply".
  virtual Result<size_t> Read(char* buf, size_t size) = 0;
};

}  // namespace parlevo::updater
