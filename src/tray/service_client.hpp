// HTTP/1.1 to the service's loopback API on this machine over kept-alive connections: the one
// channel the tray calls many times a second (the dashboard's proxy, the status loop). A request
// leaves in one send, and the reply of the service next door is first awaited awake for a moment
// (loopback/spin.hpp), because a thread put to sleep and woken again costs more than the service
// takes to answer a status call.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "loopback/http.hpp"
#include "tray/web_client.hpp"

namespace parlevo::tray {

struct ServiceCall {
  int port = 0;                  // on 127.0.0.1
  std::string_view method;       // "GET", "POST", ...
  std::string_view target;       // path and query, as sent
  const loopback::HeaderList* headers = nullptr;
  std::string_view body;
  std::chrono::milliseconds budget{30000};  // the whole exchange
  size_t max_answer = 4 << 20;              // a longer answer is cut here, not refused
};

// ServiceClient owns its idle connections, a few per port; one that the service closed, or that
// sat idle long enough for the service to close it soon, is not used again. A GET that finds its
// kept-alive connection closed before any reply is sent again on a new one; other methods are
// never sent twice.
// THREAD-SAFETY: safe from any thread; each exchange has a connection to itself.
class ServiceClient {
 public:
  ServiceClient();
  ~ServiceClient();
  ServiceClient(const ServiceClient&) = delete;
  ServiceClient& operator=(const ServiceClient&) = delete;

  // Transport failures are errors ("<METHOD> http://127.0.0.1:<port><target>: <why>", or
  // kDeadlineExceeded); any HTTP status is a reply.
  Result<WebReply> Fetch(const Context& ctx, const ServiceCall& call);
  // Closes the idle connections (say, when the service moved to another port).
  void Clear();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace parlevo::tray
