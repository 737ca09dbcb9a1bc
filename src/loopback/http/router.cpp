/*
 * Stores routes as lists of segments and picks one for each request by comparing segment by
 * segment. Handle and Serve split patterns and paths with the same function, so both follow the
 * same rules on slashes. Serve scans the whole table, remembering the best route for the method
 * and the methods that the path does accept; these decide between running a handler, 405 and 404.
 * AsHandler wraps a finished table as a plain handler, which is how the health-only routes are
 * delivered.
 */
#include "loopback/http/router.hpp"

#include <algorithm>

#include "base/json.hpp"
#include "loopback/http/reply.hpp"

namespace parlevo::loopback {
namespace {

// Empty segments are kept: "/api/list/" gives "api", "list" and "", so a trailing slash makes a
// different path. Text without a leading slash gives no segments. The views point into the
// argument, which must outlive them.
std::vector<std::string_view> Split(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.empty() || path.front() != '/') return out;
  path.remove_prefix(1);
  for (;;) {
    size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

}  // namespace

void Router::Handle(std::string method, std::string_view pattern, loopback::Handler handler) {
  Route r{.method = std::move(method), .handler = std::move(handler)};
  for (std::string_view s : Split(pattern)) {
    // The braces need at least one character between them; "{}" is stored as literal text.
    if (s.size() > 2 && s.front() == '{' && s.back() == '}')
      r.segments.push_back({.text = std::string(s.substr(1, s.size() - 2)), .param = true});
    else
      r.segments.push_back({.text = std::string(s)});
  }
  routes_.push_back(std::move(r));
}

void Router::Serve(loopback::Request& req, loopback::Response& res) const {
  const std::vector<std::string_view> parts = Split(req.path);
  // HEAD is answered like GET; the server drops the body.
  const std::string_view method = req.method == "HEAD" ? std::string_view("GET") : std::string_view(req.method);

  auto matches = [&](const Route& r) {
    // Equal lengths are required first because the loops here and in more_specific index both
    // lists by one count.
    if (r.segments.size() != parts.size()) return false;
    for (size_t i = 0; i < parts.size(); ++i) {
      // A parameter accepts any segment but an empty one, so "/item/" does not match "/item/{id}".
      if (r.segments[i].param ? parts[i].empty() : r.segments[i].text != parts[i]) return false;
    }
    return true;
  };
  // Literal segments beat parameters, the leftmost difference deciding.
  auto more_specific = [](const Route& a, const Route& b) {
    for (size_t i = 0; i < a.segments.size(); ++i)
      if (a.segments[i].param != b.segments[i].param) return !a.segments[i].param;
    return false;
  };

  const Route* best = nullptr;
  std::vector<std::string_view> allowed;
  for (const Route& r : routes_) {
    if (!matches(r)) continue;
    // Methods are collected before the method test, so a path known only under other methods
    // yields 405 and not 404.
    if (std::find(allowed.begin(), allowed.end(), r.method) == allowed.end()) allowed.push_back(r.method);
    // Equally specific routes do not replace each other, so the one registered first wins.
    if (r.method == method && (!best || more_specific(r, *best))) best = &r;
  }
  if (!best) {
    if (allowed.empty()) return writeError(res, 404, "not found");
    std::string allow;
    for (std::string_view m : allowed) allow.append(allow.empty() ? "" : ", ").append(m);
    writeError(res, 405, "method not allowed");
    res.SetHeader("Allow", allow);
    return;
  }
  // Clearing removes captures left by an earlier router, so the handler sees only this route's
  // parameters.
  req.path_params.clear();
  for (size_t i = 0; i < parts.size(); ++i)
    if (best->segments[i].param) req.path_params[best->segments[i].text] = std::string(parts[i]);
  best->handler(req, res);
}

loopback::Handler AsHandler(Router router) {
  // Copies of the handler share one table through this pointer, and const limits them to Serve.
  auto shared = std::make_shared<const Router>(std::move(router));
  return [shared](loopback::Request& req, loopback::Response& res) { shared->Serve(req, res); };
}

loopback::Handler MakeHealthOnlyRoutes(std::string version, TimePoint started, Clock now) {
  Router r;
  r.Get("/api/health", [version = std::move(version), started, now = std::move(now)](loopback::Request&,
                                                                                      loopback::Response& res) {
    const TimePoint t = now ? now() : SystemNow();
    json::Ordered v = json::Ordered::object();
    v["status"] = "disconnected";
    v["connected"] = false;
    v["authenticated"] = false;
    v["version"] = version;
    // The cast drops the fraction: 1999 ms counts as 1 second.
    v["uptime_sec"] = std::chrono::duration_cast<std::chrono::seconds>(t - started).count();
    writeJSON(res, 200, v);
  });
  return AsHandler(std::move(r));
}

}  // namespace parlevo::loopback
