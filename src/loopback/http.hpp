// The small HTTP request and response records that every handler of our servers works on, so
// that handlers, routers and middleware never see the HTTP library's own types.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace parlevo::loopback {

// Header list in arrival order; names compare case-insensitively.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The body of a request whose gate chose to stream it: the handler reads it as it arrives, in
// pieces it sizes itself, instead of the server holding it whole first. The server's limits hold
// while it is read: the request's deadline, the minimum rate and each read's time limit.
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  // Up to n bytes of the body into buf: the count, 0 once all of it has been read. Errors:
  // "unexpected EOF" when the connection ends or stalls first, "i/o timeout" past the deadline.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
  // Bytes of the body not read yet.
  virtual uint64_t Remaining() const = 0;
};

// One request as the server read it. The body has already been read in full (up to the server's
// limit); when it could not be, `body_error` says why and `body` holds what was read.
struct Request {
  std::string method;  // as sent: "GET", "POST", ...
  std::string path;    // the URL path in decoded form, without the query
  std::string target;  // the raw request target (path and query as sent)
  HeaderList headers;
  std::multimap<std::string, std::string> query;  // decoded query parameters
  std::string body;
  std::optional<Error> body_error;
  // Set, while the handler runs, for a body the gate asked to stream; `body` is then empty. Left
  // partly unread, it ends the connection after the reply.
  BodyStream* body_stream = nullptr;
  std::map<std::string, std::string> path_params;  // filled by a router ("{id}" → "id")
  std::string remote_addr;
  std::string local_addr;  // the address and port the connection arrived at
  int local_port = 0;

  // The first value of a header, or "" when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  // The first value of a query parameter, or "".
  std::string Query(std::string_view name) const;
  bool HasQuery(std::string_view name) const;
  // A path parameter set by the router, or "".
  std::string PathParam(std::string_view name) const;
};

struct Response {
  int status = 200;
  HeaderList headers;
  std::string body;

  // Replaces every header of that name.
  void SetHeader(std::string_view name, std::string value);
  std::string Header(std::string_view name) const;
  // Sets status, Content-Type and body in one go.
  void Set(int status_code, std::string content_type, std::string content);
};

// A request handler. It runs on a server thread; several run at once.
using Handler = std::function<void(Request&, Response&)>;

bool HeaderNameEqual(std::string_view a, std::string_view b);

// What a server that faces other machines decides from a request's headers alone, before any of
// its body is read: refuse it outright, or read at most max_body bytes of it. `hold` is kept
// alive until the request has been answered (a share of a memory budget, for instance).
struct BodyGate {
  std::optional<Response> refuse;
  int64_t max_body = 0;
  std::shared_ptr<void> hold;
  // Hand the body to the handler as Request::body_stream instead of reading it first. Only a
  // body of declared length (Content-Length, not chunked) is streamed; others are read as usual.
  // max_body does not bound a streamed body: the gate decides on its declared length.
  bool stream = false;
};
using BodyGateFn = std::function<BodyGate(const Request&)>;


}  // namespace parlevo::loopback
