// The small HTTP request and response records that every handler of our servers works on, so
// that handlers, routers and middleware never see the HTTP library's own types.
#pragma once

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
};
using BodyGateFn = std::function<BodyGate(const Request&)>;


}  // namespace parlevo::loopback
