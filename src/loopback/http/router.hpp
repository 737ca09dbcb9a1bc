// The API's route table: method plus path, with "{name}" segments that capture one path segment.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.hpp"
#include "loopback/http.hpp"

namespace parlevo::loopback {

// Router matches a request's decoded path against its table. A path that no route has gets 404,
// a known path asked with another method 405 (with an Allow header); both as JSON error replies.
// When several patterns match, literal segments win over parameters, from left to right.
// THREAD-SAFETY: build the table first; Serve may then run on any number of threads at once.
class Router {
 public:
  void Handle(std::string method, std::string_view pattern, loopback::Handler handler);
  void Get(std::string_view pattern, loopback::Handler handler) { Handle("GET", pattern, std::move(handler)); }
  void Post(std::string_view pattern, loopback::Handler handler) { Handle("POST", pattern, std::move(handler)); }

  // Fills req.path_params from the matched route and runs its handler.
  void Serve(loopback::Request& req, loopback::Response& res) const;

 private:
  struct Segment {
    std::string text;
    bool param = false;
  };
  struct Route {
    std::string method;
    std::vector<Segment> segments;
    loopback::Handler handler;
  };
  std::vector<Route> routes_;
};

// Makes a handler of a router (which it then owns and shares between copies).
loopback::Handler AsHandler(Router router);

// The routes the service serves before the full API is wired: GET /api/health only, answering
// {"status":"disconnected","connected":false,"authenticated":false,"version":..,"uptime_sec":..}.
loopback::Handler MakeHealthOnlyRoutes(std::string version, TimePoint started, Clock now = nullptr);

}  // namespace parlevo::loopback
