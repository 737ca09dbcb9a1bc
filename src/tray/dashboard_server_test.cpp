/*
 * Sends real HTTP requests to a DashboardServer on a system-picked port and checks the answers,
 * the snapshot and what arrived at the servers behind it. FakeService publishes its port and
 * secret through the handshake, and the dashboard finds it there, so a test that starts none sees
 * an unpublished service. OutsideServer takes the place of the internet addresses, which are
 * passed in through the options. Serve is not called here, so no status loop runs: the snapshot
 * changes when a test calls refreshStatus or checkForUpdates, or asks a route that does such work.
 */
#include "tray/dashboard_server.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <mutex>

#include "base/json.hpp"
#include "handshake/handshake.hpp"
#include "loopback/authenticator.hpp"
#include "loopback/server.hpp"
#include "loopback/sign.hpp"
#include "platform/testing/temp_env.hpp"

namespace parlevo::tray {
namespace {

using loopback::Request;
using loopback::Response;

// The tests below lean on these numbers: pending 3 and sending 1 give a queue depth of 4, and
// 1.0.32 is the version that release manifests are compared with. The queue has no delivered, read
// or canceled counts, so their keys must be absent from /status.
constexpr const char* kStatusBody =
    R"({"connected":true,"authenticated":true,"version":"1.0.32","state":"connected","has_qr":false,)"
    R"("phone_number":"919876543210","queue":{"pending":3,"sending":1,"sent":7,"dead":2},)"
    R"("daily_limit":{"sent":7,"limit":40,"ramp_day":2},"cluster_mode":"standalone"})";

// A stand-in for the service: the real request verifier in front of a handler that records what
// reached it. It publishes its port and secret in the test's registry as the service does.
class FakeService {
 public:
  // The order matters: the verifier needs the secret, and the port is known only once the server
  // listens, so it is published last. The first step that fails ends the start and its error is
  // returned.
  Status Start() {
    ASSIGN_OR_RETURN(std::string secret, handshake::LoadOrCreateSecret(loopback::GenerateSecret));
    auth_ = std::make_unique<loopback::Authenticator>(secret, SystemClock());
    // The verifier runs before this handler, so seen_ holds only requests whose signature was
    // accepted. The lock is held until the answer is set, which keeps the status code and body of
    // one SetStatus together.
    server_ = std::make_unique<loopback::Server>(auth_->Middleware([this](Request& req, Response& res) {
      std::lock_guard lock(mu_);
      seen_.push_back(req);
      if (req.path == "/api/status") return res.Set(status_code_, "application/json", status_body_);
      // The other paths get 201 rather than 200, so a test can tell the service's own status from
      // a default one.
      res.Set(201, "application/json", R"({"echo":true})");
    }));
    RETURN_IF_ERROR(server_->Start());
    return handshake::PublishPort(static_cast<uint32_t>(server_->Port()));
  }
  // Returns a copy, so a test can look through it without the lock while server threads may still
  // append.
  std::vector<Request> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  void SetStatus(int code, std::string body) {
    std::lock_guard lock(mu_);
    status_code_ = code;
    status_body_ = std::move(body);
  }

 private:
  std::unique_ptr<loopback::Authenticator> auth_;
  std::unique_ptr<loopback::Server> server_;
  std::mutex mu_;
  std::vector<Request> seen_;  // guarded by mu_
  int status_code_ = 200;      // guarded by mu_
  std::string status_body_ = kStatusBody;
};

// A plain local HTTP server standing in for the release server or the issue endpoint.
class OutsideServer {
 public:
  // Starts at once so that Base has a port to report. A constructor cannot use the ASSERT macros,
  // which return from the function, so a failed start is recorded with EXPECT.
  explicit OutsideServer(loopback::Handler h) : server_(std::move(h)) { EXPECT_TRUE(server_.Start()); }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(server_.Port()); }

 private:
  loopback::Server server_;
};

// The dashboards live in the test bodies and so end before these members do, which the
// start_service callback needs because it captures the fixture.
class DashboardServerTest : public ::testing::Test {
 protected:
  // Port 0 keeps tests from competing for the preferred port. The empty default for outside
  // replaces the one in DashboardOptions, which would load the real addresses, so a test reaches
  // only the servers it names.
  std::unique_ptr<DashboardServer> NewServer(OutsideAddresses outside = {}) {
    auto d = DashboardServer::New(DashboardOptions{
        .port = 0,
        .logger = Logger(log_),
        .outside = std::move(outside),
        .start_service = [this]() -> Status {
          // Counts the requests that got as far as the action, so a test can prove that a refused
          // one did not.
          ++starts_;
          return Fail("no polkit agent");
        },
    });
    EXPECT_TRUE(d) << d.error().message();
    return std::move(*d);
  }
  // A Host header given in h replaces the one the client would send, which lets a test pose under
  // another name while still connecting to 127.0.0.1. The result is false when no HTTP answer came
  // at all, so tests assert it before reading the status.
  httplib::Result Get(DashboardServer& d, const std::string& path, httplib::Headers h = {}) {
    httplib::Client cli("127.0.0.1", d.Port());
    return cli.Get(path, h);
  }
  httplib::Result Post(DashboardServer& d, const std::string& path, const std::string& body, httplib::Headers h = {}) {
    httplib::Client cli("127.0.0.1", d.Port());
    return cli.Post(path, h, body, "application/json");
  }

  // gtest builds a new fixture for each test, so a port and secret published in one test are not
  // found by the next.
  platform::testing::TempEnv env_;
  std::shared_ptr<MemorySink> log_ = std::make_shared<MemorySink>();
  // Atomic because the callback runs on the dashboard's threads while the test reads it.
  std::atomic<int> starts_{0};
};

// The GET carries a query and the POST a body. Both must arrive unchanged and still pass the
// service's verifier.
TEST_F(DashboardServerTest, ProxyRelaysSignedOverThePathOnly) {
  FakeService svc;
  ASSERT_TRUE(svc.Start());
  auto d = NewServer();

  auto r = Get(*d, "/proxy/api/queue/list?limit=200");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 201);  // the service's status and body, unchanged
  EXPECT_EQ(r->body, R"({"echo":true})");
  EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");

  const std::string body = R"({"recipient":"919876543210","message":"hi"})";
  auto p = Post(*d, "/proxy/api/send-message", body, {{"Origin", "http://localhost:" + std::to_string(d->Port())}});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->status, 201);

  auto seen = svc.Seen();
  ASSERT_EQ(seen.size(), 2u);  // both passed the verifier
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/api/queue/list?limit=200");
  EXPECT_EQ(seen[0].Query("limit"), "200");
  // The client sent no nonce, so this one was added by the proxy when it signed the call.
  EXPECT_EQ(seen[0].Header(loopback::kNonceHeader).size(), 16u);
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].body, body);
  EXPECT_EQ(seen[1].Header("Content-Type"), "application/json");
}

TEST_F(DashboardServerTest, ProxyRefusesForeignCallersBeforeTheService) {
  FakeService svc;
  ASSERT_TRUE(svc.Start());
  auto d = NewServer();
  const std::string port = std::to_string(d->Port());
  struct Case {
    const char* name;
    httplib::Headers headers;
    int want;
  };
  const Case kCases[] = {
      {"foreign origin", {{"Origin", "http://evil.example"}}, 403},
      {"origin with loopback prefix", {{"Origin", "http://127.0.0.1.evil.example"}}, 403},
      {"https origin", {{"Origin", "https://127.0.0.1"}}, 403},
      {"null origin", {{"Origin", "null"}}, 403},
      {"foreign host", {{"Host", "evil.example:" + port}}, 403},
      {"rebound host", {{"Host", "127.0.0.1.nip.example"}}, 403},
      {"loopback host of another port", {{"Host", "127.0.0.1:1"}}, 403},
      {"another local program's origin", {{"Origin", "http://localhost:9999"}}, 403},
      {"loopback origin without port", {{"Origin", "http://127.0.0.1"}}, 403},
      {"origin with port prefix", {{"Origin", "http://127.0.0.1:" + port + "0"}}, 403},
      {"localhost origin", {{"Origin", "http://localhost:" + port}}, 201},
      {"own origin", {{"Origin", "http://127.0.0.1:" + port}}, 201},
      {"localhost host", {{"Host", "localhost:" + port}}, 201},
      {"host without port", {{"Host", "127.0.0.1"}}, 201},
  };
  // Counted from the table, so the check after the loop stays right when cases are added.
  size_t allowed = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = Get(*d, "/proxy/api/health", c.headers);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.want);
    if (c.want == 403) {
      EXPECT_EQ(r->body, "forbidden\n");
    } else {
      ++allowed;
    }
  }
  // Equal counts show that the refused requests ended in the dashboard; one relayed and then
  // refused would make the service's list longer.
  EXPECT_EQ(svc.Seen().size(), allowed);

  // The page and the snapshot (which holds the linked number) answer only under the dashboard's
  // own name, so a rebound foreign name cannot read them either.
  for (const char* path : {"/", "/status", "/check-updates"}) {
    SCOPED_TRACE(path);
    auto rebound = Get(*d, path, {{"Host", "evil.example:" + port}});
    ASSERT_TRUE(rebound);
    EXPECT_EQ(rebound->status, 403);
    EXPECT_EQ(rebound->body, "forbidden\n");
  }
  auto own = Get(*d, "/status", {{"Host", "localhost:" + port}});
  ASSERT_TRUE(own);
  EXPECT_EQ(own->status, 200);
}

TEST_F(DashboardServerTest, ProxyCutsLongBodiesAndNeedsATarget) {
  FakeService svc;
  ASSERT_TRUE(svc.Start());
  auto d = NewServer();
  auto missing = Get(*d, "/proxy/");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 400);
  EXPECT_EQ(missing->body, "missing target path\n");

  // 1,048,576 + 4,096 bytes: the service must receive the first 1,048,576, and the caller gets the
  // service's normal answer rather than an error.
  const std::string big((1 << 20) + 4096, 'x');
  auto r = Post(*d, "/proxy/api/send-message", big);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 201);
  auto seen = svc.Seen();
  // One entry only, so the request without a target was answered by the dashboard itself.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body.size(), size_t{1} << 20);
}

TEST_F(DashboardServerTest, UnpublishedServiceIsAnErrorNotACrash) {
  auto d = NewServer();
  // No service was started, so the handshake has nothing to read. The refresh puts that error in
  // the snapshot, and the proxy answers the same text with 502 and logs it.
  d->refreshStatus();
  const serviceSnapshot s = d->Snapshot();
  EXPECT_FALSE(s.Reachable);
  EXPECT_EQ(s.LastError, "handshake: service has not published port/secret");
  auto r = Get(*d, "/proxy/api/status");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 502);
  EXPECT_EQ(r->body, "handshake: service has not published port/secret\n");
  EXPECT_TRUE(log_->Contains("proxy: service call failed"));
}

TEST_F(DashboardServerTest, StatusReadsTheServiceIntoTheSnapshot) {
  FakeService svc;
  ASSERT_TRUE(svc.Start());
  // The only probe is a closed port, which makes internet_online false below.
  auto d = NewServer(OutsideAddresses{.probe_urls = {"http://127.0.0.1:9/"}});
  d->refreshStatus();
  auto r = Get(*d, "/status");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->get_header_value("Cache-Control"), "no-store");
  // Parsed with the key order kept, so the comparison below checks the order of the keys as well
  // as their names.
  auto j = json::ParseOrdered(r->body);
  ASSERT_TRUE(j) << r->body;
  std::vector<std::string> keys;
  for (const auto& [k, v] : j->items()) keys.push_back(k);
  const std::vector<std::string> want_keys = {
      "reachable",   "whatsapp_state", "whatsapp_phone", "has_qr",          "service_version", "queue_depth",
      "queue_pending", "queue_sending", "queue_sent",    "queue_dead",      "daily_sent",      "daily_limit",
      "ramp_day",    "updated_at",     "internet_online", "internet_checked_at", "update_available"};
  EXPECT_EQ(keys, want_keys);
  EXPECT_EQ((*j)["whatsapp_state"], "connected");
  // pending 3 + sending 1; the 7 sent and 2 dead messages are not part of the depth.
  EXPECT_EQ((*j)["queue_depth"], 4);
  EXPECT_EQ((*j)["daily_limit"], 40);
  EXPECT_EQ((*j)["internet_online"], false);

  // Connected but not authenticated reads "connecting"; a non-2xx answer is an error text.
  svc.SetStatus(200, R"({"connected":false,"authenticated":false,"state":"connected","version":"1.0.32"})");
  d->refreshStatus();
  // The service's own state text still says "connected", so the snapshot's state comes from the
  // two flags as well and not from that text alone.
  EXPECT_EQ(d->Snapshot().WhatsAppState, "connecting");
  // A service that counts ticks and cancellations passes them on; an older one (above) does not.
  svc.SetStatus(200, R"({"connected":true,"authenticated":true,"state":"connected","version":"1.0.33",)"
                     R"("has_qr":false,"phone_number":"","queue":{"sent":7,"dead":2,"delivered":5,"read":3,"canceled":1}})");
  d->refreshStatus();
  auto tallied = json::Parse(Get(*d, "/status")->body);
  ASSERT_TRUE(tallied);
  EXPECT_EQ((*tallied)["queue_delivered"], 5);
  EXPECT_EQ((*tallied)["queue_read"], 3);
  EXPECT_EQ((*tallied)["queue_canceled"], 1);
  svc.SetStatus(503, "{}");
  d->refreshStatus();
  EXPECT_FALSE(d->Snapshot().Reachable);
  // Any parsable body is beside the point here: the 503 alone makes the service unreachable.
  EXPECT_EQ(d->Snapshot().LastError, "service returned 503");
  svc.SetStatus(200, "not json");
  d->refreshStatus();
  EXPECT_FALSE(d->Snapshot().Reachable);
  // A 200 that does not parse also counts as unreachable, but with no error text, and the text of
  // the earlier 503 is gone.
  EXPECT_EQ(d->Snapshot().LastError, "");
}

TEST_F(DashboardServerTest, InternetCheckTakesAnyAnswerBelow500FromEitherProbe) {
  FakeService svc;
  ASSERT_TRUE(svc.Start());
  // Declared before the probe server because its handler refers to both, and atomic because that
  // handler runs on other threads.
  std::atomic<int> code{204}, heads{0};
  OutsideServer probe([&](Request& req, Response& res) {
    if (req.method == "HEAD") ++heads;
    res.Set(code, "text/plain", "");
  });
  struct Case {
    int code;
    bool online;
  };
  static constexpr Case kCases[] = {{204, true}, {404, true}, {503, false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.code);
    // Each case gets a new dashboard below, because one that already holds a result would reuse it
    // for internet_every, 15 seconds by default, and not ask again.
    code = c.code;
    // The first probe is a closed port; the second answers.
    auto d = NewServer(OutsideAddresses{.probe_urls = {"http://127.0.0.1:9/", probe.Base() + "/generate_204"}});
    d->refreshStatus();
    EXPECT_EQ(d->Snapshot().InternetOnline, c.online);
    // The time is set for a failed check too, so an offline result also has an age.
    EXPECT_FALSE(IsZero(d->Snapshot().InternetCheckedAt));
  }
  // A fresh result is reused: the next refresh asks nobody.
  auto fresh = DashboardServer::New(DashboardOptions{.port = 0,
                                                     .outside = {.probe_urls = {probe.Base() + "/"}},
                                                     .internet_every = std::chrono::hours(1)});
  ASSERT_TRUE(fresh);
  auto& d = *fresh;
  d->refreshStatus();
  // code is still 503 from the last case, so what gets reused is an offline result. The one-hour
  // interval keeps a slow run from letting it expire between the two refreshes.
  const int asked = heads;
  d->refreshStatus();
  EXPECT_EQ(heads, asked);
}

TEST_F(DashboardServerTest, ReleaseCheckComparesTheManifestWithTheService) {
  FakeService svc;
  ASSERT_TRUE(svc.Start());
  std::mutex mu;
  std::string manifest;
  OutsideServer release([&](Request& req, Response& res) {
    std::lock_guard lock(mu);
    // Answering one path only pins where the dashboard looks for the manifest below the base URL.
    if (req.path != "/updates/manifest.json") return res.Set(404, "text/plain", "no");
    res.Set(200, "application/json", manifest);
  });
  auto d = NewServer(OutsideAddresses{.release_base = release.Base()});
  // Puts the service's version, 1.0.32, in the snapshot; without it no release would be offered.
  d->refreshStatus();
  struct Case {
    const char* manifest;
    bool available;
    const char* latest;
  };
  // The leading "v" is dropped before comparing, so "v1.0.33" is newer than 1.0.32, while an equal
  // version is no update. The two 1.0.40 manifests would be updates if they were accepted, so
  // false shows they were rejected. As the first case sets the update fields, the later ones also
  // check that they are cleared.
  static constexpr Case kCases[] = {
      {R"({"version":"v1.0.33","url":"x"})", true, "1.0.33"},
      {R"({"version":"1.0.32"})", false, ""},
      {R"({"version":"1.0.40","size":12})", false, ""},  // not all strings: not a manifest
      {R"(["1.0.40"])", false, ""},
      {R"({"url":"x"})", false, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.manifest);
    {
      // The lock must end with this block: the release server's handler takes the same mutex, so
      // holding it during the request would block the answer.
      std::lock_guard lock(mu);
      manifest = c.manifest;
    }
    auto r = Get(*d, "/check-updates");
    ASSERT_TRUE(r);
    auto j = json::Parse(r->body);
    ASSERT_TRUE(j);
    EXPECT_EQ((*j)["update_available"], c.available);
    EXPECT_EQ(j->value("latest_version", ""), c.latest);
  }
  // The update fields survive refreshes while the service answers.
  {
    std::lock_guard lock(mu);
    manifest = R"({"version":"1.0.33"})";
  }
  d->checkForUpdates(Context());
  d->refreshStatus();
  EXPECT_TRUE(d->Snapshot().UpdateAvailable);
  auto r = Post(*d, "/start-update", "");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  // With an update on offer the request passes the availability check and fails at the next step,
  // as the test program's folder holds no updater.
  EXPECT_EQ(r->body, "{\"success\":false,\"error\":\"Updater binary not found.\"}\n");

  // A service that answers without its version (or not at all) is offered nothing: an empty
  // version would compare older than every release.
  for (const char* status : {R"({"connected":true,"state":"connected"})",
                             R"({"connected":true,"authenticated":true,"version":"","state":"connected","has_qr":false})"}) {
    SCOPED_TRACE(status);
    svc.SetStatus(200, status);
    // In the first round the snapshot still offers 1.0.33, so the refresh itself must withdraw it.
    // The check after it reads the same manifest and must not bring it back.
    d->refreshStatus();
    EXPECT_FALSE(d->Snapshot().UpdateAvailable);
    d->checkForUpdates(Context());
    EXPECT_FALSE(d->Snapshot().UpdateAvailable);
    auto answer = Post(*d, "/start-update", "");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, "{\"success\":false,\"error\":\"No update available.\"}\n");
  }
}

TEST_F(DashboardServerTest, ReportIssueChecksItsInputAndRelaysTheAnswer) {
  std::mutex mu;
  std::vector<std::string> reports;
  OutsideServer issues([&](Request& req, Response& res) {
    std::lock_guard lock(mu);
    // Keeps path and body together, so one comparison below covers both the endpoint and the
    // report.
    reports.push_back(req.path + " " + req.body);
    res.Set(202, "application/json", R"({"ok":true})");
  });
  auto d = NewServer(OutsideAddresses{.issue_base = issues.Base()});
  struct Case {
    const char* name;
    std::string body;
    int status;
    const char* answer;
  };
  // "[1]" is valid JSON and is refused like broken text, because a report must be an object with
  // string fields. A description of spaces and line breaks counts as empty.
  const Case kCases[] = {
      {"malformed", "{\"description\":", 400, "invalid json\n"},
      {"not an object", "[1]", 400, "invalid json\n"},
      {"wrong type", R"({"description":5})", 400, "invalid json\n"},
      {"blank description", R"({"description":"  \n "})", 400, "description is required\n"},
      {"good", R"({"type":"bug","email":"a@b.in","description":"QR never shows"})", 202, R"({"ok":true})"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = Post(*d, "/report-issue", c.body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.answer);
  }
  {
    std::lock_guard lock(mu);
    // One report for five requests: the four refused bodies were not sent on.
    ASSERT_EQ(reports.size(), 1u);
    // The phone left out by the page becomes an empty string. The last three fields do not come
    // from the request; they are empty because this dashboard has never refreshed its snapshot.
    EXPECT_EQ(reports[0],
              "/functions/v1/report-issue "
              R"({"type":"bug","email":"a@b.in","phone":"","description":"QR never shows","version":"",)"
              R"("whatsapp_state":"","whatsapp_phone":""})");
  }
  auto get = Get(*d, "/report-issue");
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 405);
  EXPECT_EQ(get->body, "method not allowed\n");

  // Nothing listens on this port. The failure comes back as JSON with 502, unlike the plain text
  // used for bad input.
  auto offline = NewServer(OutsideAddresses{.issue_base = "http://127.0.0.1:9"});
  auto r = Post(*offline, "/report-issue", R"({"description":"x"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 502);
  EXPECT_EQ(r->body,
            "{\"success\":false,\"error\":\"Could not reach the issue reporting service. Check your internet.\"}\n");
}

TEST_F(DashboardServerTest, PagesActionsAndPortFallback) {
  auto d = NewServer();
  auto page = Get(*d, "/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(page->body.find("<title>Parlevox</title>"), std::string::npos);
  auto missing = Get(*d, "/favicon.ico");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "404 page not found\n");

  // The snapshot was never refreshed, so it holds no update to start.
  auto no_update = Post(*d, "/start-update", "");
  ASSERT_TRUE(no_update);
  EXPECT_EQ(no_update->body, "{\"success\":false,\"error\":\"No update available.\"}\n");
  auto start = Post(*d, "/start-service", "");
  ASSERT_TRUE(start);
  EXPECT_EQ(start->status, 500);
  // The text comes from the fixture's start_service callback, so its error reaches the page word
  // for word.
  EXPECT_EQ(start->body, "{\"success\":false,\"error\":\"no polkit agent\"}\n");
  // Another site's page may not start programs or send reports through the dashboard.
  for (const char* action : {"/start-service", "/start-update", "/report-issue"}) {
    SCOPED_TRACE(action);
    // The body would be a valid report, which leaves the Origin as the only reason to refuse.
    auto foreign = Post(*d, action, R"({"description":"x"})", {{"Origin", "http://evil.example"}});
    ASSERT_TRUE(foreign);
    EXPECT_EQ(foreign->status, 403);
  }
  // The one start is the accepted request above; the foreign one was turned away before the
  // callback.
  EXPECT_EQ(starts_, 1);

  // A taken preferred port gives another loopback port, which URL reports.
  auto taken = DashboardServer::New(DashboardOptions{.port = d->Port(), .logger = Logger(log_)});
  // d is still listening on the requested port, so New cannot bind it and must still succeed.
  ASSERT_TRUE(taken);
  EXPECT_NE((*taken)->Port(), d->Port());
  EXPECT_EQ((*taken)->URL(), "http://127.0.0.1:" + std::to_string((*taken)->Port()) + "/");
  EXPECT_TRUE(log_->Contains("busy, allocating dynamic loopback port"));
}

}  // namespace
}  // namespace parlevo::tray
