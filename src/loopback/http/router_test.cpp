/*
 * Drives the route table through the handler that AsHandler returns, as a server would, with
 * requests built in memory. The handlers echo their name and captured id, so a reply body shows
 * both which route ran and what it captured. Further tests compare the JSON error replies and the
 * health reply, the latter with a fixed clock so that its uptime is exact.
 */
#include "loopback/http/router.hpp"

#include <gtest/gtest.h>

namespace parlevo::loopback {
namespace {

using loopback::Request;
using loopback::Response;

// Each handler answers with its own name and the captured id.
loopback::Handler Named(std::string name) {
  // A route without an id parameter answers with an empty tail, such as "list:".
  return [name](Request& req, Response& res) { res.Set(200, "text/plain", name + ":" + req.PathParam("id")); };
}

// The patterns overlap on purpose. The two delete routes differ in length, five segments against
// four, so "/api/queue/item/delete" can fit only the shorter one, with "item" as its id.
Router TestRouter() {
  Router r;
  r.Get("/api/queue/list", Named("list"));
  r.Get("/api/queue/item/{id}", Named("item"));
  r.Post("/api/queue/item/{id}/delete", Named("item-delete"));
  r.Post("/api/queue/{id}/delete", Named("queue-delete"));
  r.Post("/api/queue/cancel", Named("cancel"));
  return r;
}

TEST(RouterTest, MatchesMethodAndPathWithParameters) {
  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* body;
  };
  // The HEAD row expects the full GET body because the router leaves dropping it to the server.
  // The rows ending in a slash expect 404, since the empty last segment counts.
  const Case cases[] = {
      {"GET", "/api/queue/list", 200, "list:"},
      {"HEAD", "/api/queue/list", 200, "list:"},
      {"GET", "/api/queue/item/01HX0ABC", 200, "item:01HX0ABC"},
      {"POST", "/api/queue/item/01HX0ABC/delete", 200, "item-delete:01HX0ABC"},
      {"POST", "/api/queue/01HX0ABC/delete", 200, "queue-delete:01HX0ABC"},
      // "item" as an id of the shorter pattern; literals only win when both patterns fit.
      {"POST", "/api/queue/item/delete", 200, "queue-delete:item"},
      {"POST", "/api/queue/cancel", 200, "cancel:"},
      {"GET", "/api/queue/item/", 404, nullptr},
      {"GET", "/api/queue/list/", 404, nullptr},
      {"GET", "/api/nothing", 404, nullptr},
      {"POST", "/api/queue/list", 405, nullptr},
      {"GET", "/api/queue/cancel", 405, nullptr},
  };
  const loopback::Handler h = AsHandler(TestRouter());
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    Request req{.method = c.method, .path = c.path};
    Response res;
    h(req, res);
    EXPECT_EQ(res.status, c.status);
    // Error rows carry a null body and check the status only; the next test compares the error
    // texts.
    if (c.body) {
      EXPECT_EQ(res.body, c.body);
    }
  }
}

TEST(RouterTest, NotFoundAndWrongMethodAreJSONErrors) {
  const loopback::Handler h = AsHandler(TestRouter());
  Request missing{.method = "GET", .path = "/api/x"};
  Response r404;
  h(missing, r404);
  EXPECT_EQ(r404.body, "{\"success\":false,\"error\":\"not found\"}\n");
  EXPECT_EQ(r404.Header("Content-Type"), "application/json");

  // With "7" as the last segment only the GET item route fits the path, so Allow must name GET
  // alone, without the POST methods of its neighbours.
  Request wrong{.method = "DELETE", .path = "/api/queue/item/7"};
  Response r405;
  h(wrong, r405);
  EXPECT_EQ(r405.status, 405);
  EXPECT_EQ(r405.body, "{\"success\":false,\"error\":\"method not allowed\"}\n");
  EXPECT_EQ(r405.Header("Allow"), "GET");
}

TEST(RouterTest, HealthOnlyRoutesReportUptime) {
  const TimePoint started = FromUnixSeconds(1000);
  // The clock stands 61.9 seconds after the start and the reply must say 61, so uptime is cut
  // down, not rounded. The lambda refers to the local start time, which outlives the handler's use
  // here.
  const loopback::Handler h = MakeHealthOnlyRoutes("1.0.32", started, [&] { return started + std::chrono::milliseconds(61900); });
  Request req{.method = "GET", .path = "/api/health"};
  Response res;
  h(req, res);
  EXPECT_EQ(res.body,
            "{\"status\":\"disconnected\",\"connected\":false,\"authenticated\":false,\"version\":\"1.0.32\","
            "\"uptime_sec\":61}\n");
  // This path is absent from the health-only table, so the reply is 404 whatever the method.
  Request other{.method = "POST", .path = "/api/send-message"};
  Response r404;
  h(other, r404);
  EXPECT_EQ(r404.status, 404);
}

}  // namespace
}  // namespace parlevo::loopback
