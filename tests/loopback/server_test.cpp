// Signed requests against a real loopback server on 127.0.0.1.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <memory>

#include "base/context.hpp"
#include "loopback/http/reply.hpp"
#include "loopback/http/router.hpp"
#include "loopback/authenticator.hpp"
#include "loopback/server.hpp"
#include "loopback/sign.hpp"
#include "platform/socket.hpp"

namespace parlevo::loopback {
namespace {

using std::chrono::seconds;

const std::string kSecret(32, 's');

struct Sent {
  int status = 0;
  std::string body;
};

// A server with the authenticator in front of a small router, and a client that signs.
class SignedServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    loopback::Router router;
    router.Get("/api/queue/list", [this](Request& req, Response& res) {
      ++calls_;
      loopback::writeJSON(res, 200, json::Json{{"limit", req.Query("limit")}});
    });
    router.Post("/api/echo", [this](Request& req, Response& res) {
      ++calls_;
      res.Set(200, "application/octet-stream", req.body);
    });
    router.Get("/api/peek", [this](Request& req, Response& res) {
      ++calls_;
      res.Set(200, "application/octet-stream", req.body);
    });
    router.Get("/api/queue/item/{id}", [this](Request& req, Response& res) {
      ++calls_;
      loopback::writeJSON(res, 200, json::Json{{"id", req.PathParam("id")}});
    });
    server_ = std::make_unique<Server>(auth_.Middleware(loopback::AsHandler(std::move(router))));
    ASSERT_TRUE(server_->Start());
    ASSERT_NE(server_->Port(), 0);
    client_ = std::make_unique<httplib::Client>("127.0.0.1", server_->Port());
  }
  void TearDown() override {
    ASSERT_TRUE(server_->Shutdown(Context().WithTimeout(seconds(5))));
  }

  // Sends `target` with headers signed over `signed_path`/`signed_body` at time ts.
  Sent Send(const std::string& method, const std::string& target, const std::string& body,
            const std::string& nonce, TimePoint ts, std::string signed_path = "",
            std::optional<std::string> signed_body = std::nullopt, bool upper = false) {
    if (signed_path.empty()) signed_path = target.substr(0, target.find('?'));
    std::string sig = Sign(kSecret, method, signed_path, nonce, ts, signed_body.value_or(body));
    if (upper)
      for (char& c : sig) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    httplib::Headers h{{std::string(kTimestampHeader), std::to_string(UnixSeconds(ts))},
                       {std::string(kNonceHeader), nonce},
                       {std::string(kSignatureHeader), sig}};
    httplib::Result r = method == "GET" ? client_->Get(target, h)
                                        : client_->Post(target, h, body, "application/json");
    if (!r) return {.status = -1, .body = httplib::to_string(r.error())};
    return {.status = r->status, .body = r->body};
  }

  TimePoint now_ = FromUnixSeconds(1800000000) + std::chrono::milliseconds(400);
  Authenticator auth_{kSecret, [this] { return now_; }};
  std::atomic<int> calls_{0};
  std::unique_ptr<Server> server_;
  std::unique_ptr<httplib::Client> client_;
};

TEST_F(SignedServerTest, AcceptsWellSignedRequests) {
  Sent get = Send("GET", "/api/queue/list", "", "n-get", now_);
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.body, "{\"limit\":\"\"}\n");

  // The query is not part of what is signed.
  Sent query = Send("GET", "/api/queue/list?limit=5", "", "n-query", now_, "/api/queue/list");
  EXPECT_EQ(query.status, 200);
  EXPECT_EQ(query.body, "{\"limit\":\"5\"}\n");

  // The decoded path is signed, and the router sees the decoded parameter.
  Sent encoded = Send("GET", "/api/queue/item/a%20b", "", "n-enc", now_, "/api/queue/item/a b");
  EXPECT_EQ(encoded.status, 200);
  EXPECT_EQ(encoded.body, "{\"id\":\"a b\"}\n");

  // The handler reads exactly the body that was signed.
  const std::string body = R"({"recipient":"919876543210","message":"<hi>"})";
  Sent post = Send("POST", "/api/echo", body, "n-post", now_);
  EXPECT_EQ(post.status, 200);
  EXPECT_EQ(post.body, body);

  Sent at_limit = Send("POST", "/api/echo", std::string(kDefaultMaxBody, 'x'), "n-limit", now_);
  EXPECT_EQ(at_limit.status, 200);
  EXPECT_EQ(at_limit.body.size(), static_cast<size_t>(kDefaultMaxBody));
  EXPECT_EQ(calls_, 5);
}

TEST_F(SignedServerTest, RefusesWith401AndNeverRunsTheHandler) {
  const std::string body = R"({"a":1})";
  struct Case {
    const char* name;
    std::function<Sent()> send;
    const char* want;
  };
  const Case cases[] = {
      {"another path", [&] { return Send("GET", "/api/queue/item/1", "", "c1", now_, "/api/queue/list"); },
       "loopback: signature mismatch\n"},
      {"upper-case signature",
       [&] { return Send("GET", "/api/queue/list", "", "c2", now_, "", std::nullopt, true); },
       "loopback: signature mismatch\n"},
      {"body changed by one byte", [&] { return Send("POST", "/api/echo", R"({"a":2})", "c3", now_, "", body); },
       "loopback: signature mismatch\n"},
      {"timestamp 301 s behind", [&] { return Send("GET", "/api/queue/list", "", "c4", now_ - seconds(301)); },
       "loopback: timestamp outside allowed skew\n"},
      {"timestamp 301 s ahead", [&] { return Send("GET", "/api/queue/list", "", "c5", now_ + seconds(302)); },
       "loopback: timestamp outside allowed skew\n"},
      {"body one byte over the limit, with a bad signature too",
       [&] {
         return Send("POST", "/api/echo", std::string(kDefaultMaxBody + 1, 'x'), "c6", now_, "", std::string("other"));
       },
       "loopback: read body: request body too large\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sent s = c.send();
    EXPECT_EQ(s.status, 401);
    EXPECT_EQ(s.body, c.want);
  }
  // No header at all.
  auto bare = client_->Get("/api/queue/list");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->status, 401);
  EXPECT_EQ(bare->body, "loopback: missing auth headers\n");
  EXPECT_EQ(bare->get_header_value("Content-Type"), "text/plain; charset=utf-8");

  EXPECT_EQ(calls_, 0);
  EXPECT_EQ(auth_.RememberedNonces(), 0u);

  // The connection is still usable after the oversized body was refused.
  EXPECT_EQ(Send("GET", "/api/queue/list", "", "after", now_).status, 200);
}

// Nobody should send a GET with a body, but one that arrives is signed over like any other and
// must not be left on the connection to be read as the next request.
TEST_F(SignedServerTest, GetWithABodyIsReadInFull) {
  client_->set_keep_alive(true);
  const std::string body = "GET /api/peek HTTP/1.1\r\n\r\n";
  httplib::Request req;
  req.method = "GET";
  req.path = "/api/peek";
  req.body = body;
  req.set_header(std::string(kTimestampHeader), std::to_string(UnixSeconds(now_)));
  req.set_header(std::string(kNonceHeader), "g1");
  req.set_header(std::string(kSignatureHeader), Sign(kSecret, "GET", "/api/peek", "g1", now_, body));
  req.set_header("Content-Type", "text/plain");
  auto r = client_->send(req);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, body);
  EXPECT_EQ(Send("GET", "/api/queue/list", "", "g2", now_).status, 200);
  EXPECT_EQ(calls_, 2);
}

// A chunked body has no length up front; the server must still stop keeping it at the limit.
TEST_F(SignedServerTest, ChunkedBodiesAreSignedAndLimitedToo) {
  auto send_chunked = [&](const std::string& body, const std::string& nonce) {
    std::string sig = Sign(kSecret, "POST", "/api/echo", nonce, now_, body);
    httplib::Headers h{{std::string(kTimestampHeader), std::to_string(UnixSeconds(now_))},
                       {std::string(kNonceHeader), nonce},
                       {std::string(kSignatureHeader), sig}};
    return client_->Post(
        "/api/echo", h,
        [&body](size_t offset, httplib::DataSink& sink) {
          const size_t n = std::min<size_t>(64 * 1024, body.size() - offset);
          if (n > 0) sink.write(body.data() + offset, n);
          if (offset + n == body.size()) sink.done();
          return true;
        },
        "application/json");
  };
  auto small = send_chunked(R"({"chunked":true})", "k1");
  ASSERT_TRUE(small);
  EXPECT_EQ(small->status, 200);
  EXPECT_EQ(small->body, R"({"chunked":true})");

  auto big = send_chunked(std::string(kDefaultMaxBody + 1, 'x'), "k2");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 401);
  EXPECT_EQ(big->body, "loopback: read body: request body too large\n");
  EXPECT_EQ(calls_, 1);
}

TEST_F(SignedServerTest, SkewOf299SecondsIsAccepted) {
  EXPECT_EQ(Send("GET", "/api/queue/list", "", "s1", now_ - seconds(299)).status, 200);
  EXPECT_EQ(Send("GET", "/api/queue/list", "", "s2", now_ + seconds(299)).status, 200);
}

TEST_F(SignedServerTest, ReplayIsRefusedButAFailedRequestKeepsItsNonce) {
  const std::string body = R"({"x":1})";
  // Signed over another body: refused, and the nonce stays free.
  Sent bad = Send("POST", "/api/echo", body, "shared", now_, "", std::string(R"({"x":2})"));
  EXPECT_EQ(bad.body, "loopback: signature mismatch\n");
  Sent good = Send("POST", "/api/echo", body, "shared", now_);
  EXPECT_EQ(good.status, 200);
  Sent replay = Send("POST", "/api/echo", body, "shared", now_);
  EXPECT_EQ(replay.status, 401);
  EXPECT_EQ(replay.body, "loopback: nonce replay detected\n");
  EXPECT_EQ(calls_, 1);
}

TEST_F(SignedServerTest, UnknownPathsAndMethodsReachTheRouterOnlyWhenSigned) {
  Sent missing = Send("GET", "/api/nope", "", "r1", now_);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "{\"success\":false,\"error\":\"not found\"}\n");
  Sent wrong = Send("POST", "/api/queue/list", "{}", "r2", now_);
  EXPECT_EQ(wrong.status, 405);
}

TEST(ServerTest, AddrPortAndShutdownBeforeAndAfterStart) {
  Server s([](Request&, Response& res) { res.Set(204, "text/plain", ""); });
  EXPECT_EQ(s.Addr(), "");
  EXPECT_EQ(s.Port(), 0);
  EXPECT_TRUE(s.Shutdown(Context().WithTimeout(seconds(1))));
  ASSERT_TRUE(s.Start());
  EXPECT_EQ(s.Addr(), "127.0.0.1:" + std::to_string(s.Port()));
  httplib::Client c("127.0.0.1", s.Port());
  auto r = c.Get("/anything");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 204);
  EXPECT_TRUE(s.Shutdown(Context().WithTimeout(seconds(5))));
  httplib::Client after("127.0.0.1", s.Port());
  after.set_connection_timeout(seconds(2));
  EXPECT_FALSE(after.Get("/anything"));
}

// A request still running at the deadline makes Shutdown report it and cut its connection, but
// Shutdown returns only once its handler has, since the handler uses what the caller frees next.
TEST(ServerTest, ShutdownPastItsDeadlineStillWaitsForTheHandler) {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false, handler_done = false;
  Server s([&](Request&, Response& res) {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    handler_done = true;
    res.Set(200, "text/plain", "done");
  });
  ASSERT_TRUE(s.Start());
  std::atomic<bool> client_done{false};
  std::thread client([&] {
    httplib::Client c("127.0.0.1", s.Port());
    c.set_read_timeout(seconds(60));
    EXPECT_FALSE(c.Get("/slow")) << "the cut connection still got a reply";
    client_done = true;
  });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, seconds(10), [&] { return entered; })) << "handler never ran";
  }
  const Context ctx = Context().WithTimeout(std::chrono::milliseconds(20));
  std::atomic<bool> returned{false};
  bool handler_done_at_return = false;
  Status st;
  std::thread stopper([&] {
    st = s.Shutdown(ctx);
    std::lock_guard lock(mu);
    handler_done_at_return = handler_done;
    returned = true;
  });
  // The client sees its connection cut once the deadline has passed; Shutdown is still waiting.
  for (int i = 0; i < 1000 && !client_done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(client_done) << "the connection of the late request was not cut";
  EXPECT_FALSE(returned) << "Shutdown returned while a handler still ran";
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  stopper.join();
  client.join();
  EXPECT_TRUE(handler_done_at_return);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "loopback: shutdown: context deadline exceeded");
}

TEST(ServerTest, ShutdownWaitsForTheRequestInProgress) {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  Server s([&](Request&, Response& res) {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    res.Set(200, "text/plain", "done");
  });
  ASSERT_TRUE(s.Start());
  std::thread client([&] {
    httplib::Client c("127.0.0.1", s.Port());
    auto r = c.Get("/slow");
    ASSERT_TRUE(r) << "request cut off by the shutdown";
    EXPECT_EQ(r->body, "done");
  });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, seconds(10), [&] { return entered; }));
  }
  std::thread stopper([&] { EXPECT_TRUE(s.Shutdown(Context().WithTimeout(seconds(10)))); });
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  stopper.join();
  client.join();
}

// Idle keep-alive connections hold no server thread, with or without the threads waiting awake
// for a quick client's next request: more of them than the server has threads must not keep a
// new request waiting.
TEST(ServerTest, IdleKeepAliveConnectionsDoNotStarveNewRequests) {
  for (const auto spin : {std::chrono::microseconds(0), std::chrono::microseconds(100)}) {
    SCOPED_TRACE(spin.count());
    ServerOptions o;
    o.max_threads = 4;
    o.spin_for_next = spin;
    Server s([](Request&, Response& res) { res.Set(200, "text/plain", "ok"); }, o);
    ASSERT_TRUE(s.Start());
    std::vector<std::unique_ptr<httplib::Client>> idle;
    for (int i = 0; i < 24; ++i) {
      auto c = std::make_unique<httplib::Client>("127.0.0.1", s.Port());
      c->set_keep_alive(true);
      for (int k = 0; k < 3; ++k) ASSERT_TRUE(c->Get("/warm"));  // back to back, as a spinner is kept for
      idle.push_back(std::move(c));
    }
    httplib::Client fresh("127.0.0.1", s.Port());
    fresh.set_read_timeout(seconds(5));
    auto r = fresh.Get("/new");
    ASSERT_TRUE(r) << "a new connection was not served while 24 others sat idle";
    EXPECT_EQ(r->body, "ok");
    EXPECT_TRUE(s.Shutdown(Context().WithTimeout(seconds(5))));
  }
}

// A plain TCP client for what httplib's client will not do: stay silent, or stop mid-header.
class RawConn {
 public:
  explicit RawConn(int port) {
    auto s = platform::ConnectLoopback(port);
    if (s) sock_ = std::move(*s);
  }

  bool connected() const { return sock_.valid(); }
  bool Send(std::string_view s) {
    platform::IoResult r = platform::Send(sock_.get(), s.data(), s.size(), platform::SocketWait::kBlock);
    return r.ok() && r.count == s.size();
  }
  // True when the server has closed its side (or reset the connection), without waiting.
  bool ClosedNow() { return Closed(0); }
  // Reads until the server closes, or `wait_ms` pass without a byte; everything read is kept.
  bool Closed(int wait_ms) {
    for (;;) {
      platform::PollEntry p{.sock = sock_.get(), .events = platform::kSocketReadable};
      platform::IoResult ready =
          platform::Poll({&p, 1}, std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms));
      if (!ready.ok() || ready.count == 0) return false;
      char buf[4096];
      platform::IoResult r = platform::Recv(sock_.get(), buf, sizeof(buf), platform::SocketWait::kBlock);
      if (!r.ok() || r.count == 0) return true;
      got_.append(buf, r.count);
    }
  }
  const std::string& got() const { return got_; }
  // One read, waiting up to wait_ms for it: what a single wake-up of the client sees.
  std::string ReadOnce(int wait_ms) {
    platform::PollEntry p{.sock = sock_.get(), .events = platform::kSocketReadable};
    platform::IoResult ready =
        platform::Poll({&p, 1}, std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms));
    if (!ready.ok() || ready.count == 0) return "";
    std::string buf(256 * 1024, '\0');
    platform::IoResult r = platform::Recv(sock_.get(), buf.data(), buf.size(), platform::SocketWait::kBlock);
    buf.resize(r.ok() ? r.count : 0);
    return buf;
  }

 private:
  platform::Socket sock_;
  std::string got_;
};

constexpr int kCloseWaitMs = 30000;  // far above the 1 s header limit of these servers

ServerOptions ShortHeaderLimit() {
  ServerOptions o;
  o.header_timeout = seconds(1);
  o.idle_timeout = seconds(600);  // so that only the header limit can close anything here
  return o;
}

// Until its headers are in, a connection is under the header limit (also its first request,
// which the idle limit must not cover); past it, or after a request that could not be framed, it
// is closed instead of being read again as a new request.
TEST(ServerTest, ConnectionsThatDoNotDeliverARequestAreClosed) {
  std::atomic<int> calls{0};
  Server s([&](Request&, Response& res) {
    ++calls;
    res.Set(200, "text/plain", "ok");
  }, ShortHeaderLimit());
  ASSERT_TRUE(s.Start());
  struct Case {
    const char* name;
    std::vector<const char*> sends;  // one after another, the later ones after the limit passed
    const char* reply;               // what comes back first before the server closes
    size_t replies;
  };
  const Case cases[] = {
      {"silent", {}, "", 0},
      {"half a header", {"GET /a HTTP/1.1\r\nHost: x\r\n"}, "HTTP/1.1 408 Request Timeout\r\n", 1},
      {"malformed request line, then more lines", {"NOT-HTTP\r\n\r\n", "X: y\r\n\r\n"},
       "HTTP/1.1 400 Bad Request\r\n", 1},
      {"a good request, then half a header on the same connection",
       {"GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /b HTTP/1.1\r\n"}, "HTTP/1.1 200 OK\r\n", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn conn(s.Port());
    ASSERT_TRUE(conn.connected());
    for (const char* bytes : c.sends) EXPECT_TRUE(conn.Send(bytes));
    ASSERT_TRUE(conn.Closed(kCloseWaitMs)) << "still open; got: " << conn.got();
    EXPECT_TRUE(conn.got().starts_with(c.reply)) << conn.got();
    // Nothing read after a failure is taken as a request.
    const size_t replies = [&] {
      size_t n = 0;
      for (size_t at = conn.got().find("HTTP/1.1 "); at != std::string::npos; at = conn.got().find("HTTP/1.1 ", at + 1)) ++n;
      return n;
    }();
    EXPECT_EQ(replies, c.replies) << conn.got();
  }
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(s.Shutdown(Context().WithTimeout(seconds(5))));
}

// Connections that send nothing hold no thread: with more of them open than the server has
// threads, a signed request is answered at once, while they are all still open, and they are
// closed at the header limit all the same.
TEST(ServerTest, SilentConnectionsNeverDelayARequest) {
  Authenticator auth(kSecret, SystemClock());
  loopback::Router router;
  router.Get("/api/health", [](Request&, Response& res) { loopback::writeJSON(res, 200, json::Json{{"status", "ok"}}); });
  ServerOptions o = ShortHeaderLimit();
  o.header_timeout = seconds(3);  // long enough for the request below even on a loaded machine
  Server s(auth.Middleware(loopback::AsHandler(std::move(router))), o);
  ASSERT_TRUE(s.Start());

  std::vector<std::unique_ptr<RawConn>> held;
  for (int i = 0; i < 200; ++i) {
    held.push_back(std::make_unique<RawConn>(s.Port()));
    ASSERT_TRUE(held.back()->connected());
  }
  const TimePoint now = SystemNow();
  httplib::Headers h{{std::string(kTimestampHeader), std::to_string(UnixSeconds(now))},
                     {std::string(kNonceHeader), "health-1"},
                     {std::string(kSignatureHeader), Sign(kSecret, "GET", "/api/health", "health-1", now, "")}};
  httplib::Client c("127.0.0.1", s.Port());
  c.set_read_timeout(seconds(60));
  auto r = c.Get("/api/health", h);
  ASSERT_TRUE(r) << httplib::to_string(r.error());
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "{\"status\":\"ok\"}\n");
  int open_at_reply = 0;
  for (auto& conn : held) open_at_reply += conn->ClosedNow() ? 0 : 1;
  EXPECT_EQ(open_at_reply, 200) << "the reply came only after the held connections were closed";

  int closed = 0;
  for (auto& conn : held) closed += conn->Closed(kCloseWaitMs) ? 1 : 0;
  EXPECT_EQ(closed, 200);
  EXPECT_TRUE(s.Shutdown(Context().WithTimeout(seconds(5))));
}

// A browser asks for brotli; the page goes out as it is (compressing it cost half a second).
TEST(ServerTest, RepliesAreNeverCompressed) {
  const std::string page(85000, 'x');
  Server s([&](Request&, Response& res) { res.Set(200, "text/html; charset=utf-8", page); });
  ASSERT_TRUE(s.Start());
  httplib::Client c("127.0.0.1", s.Port());
  c.set_decompress(false);
  for (const char* enc : {"gzip, deflate, br", "br", "gzip"}) {
    SCOPED_TRACE(enc);
    auto r = c.Get("/", httplib::Headers{{"Accept-Encoding", enc}});
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->has_header("Content-Encoding"));
    EXPECT_EQ(r->body, page);
  }
  EXPECT_TRUE(s.Shutdown(Context().WithTimeout(seconds(5))));
}


// A reply's headers and body leave together: sent apart, they woke the client twice, which for
// the dashboard's proxy (two hops) was a good part of each relayed call's cost. A reply larger
// than the write buffer still arrives whole, and the connection stays in step for the next one.
TEST(ServerTest, ARepliesHeadersAndBodyLeaveInOneSendAndLargeOnesArriveWhole) {
  const std::string large(300 * 1024, 'y');
  Server s([&](Request& req, Response& res) {
    res.Set(200, "application/json", req.path == "/large" ? large : std::string("{\"state\":\"connected\"}\n"));
  });
  ASSERT_TRUE(s.Start());
  RawConn conn(s.Port());
  ASSERT_TRUE(conn.connected());
  ASSERT_TRUE(conn.Send("GET /small HTTP/1.1\r\nHost: x\r\n\r\n"));
  const std::string first = conn.ReadOnce(kCloseWaitMs);
  EXPECT_TRUE(first.starts_with("HTTP/1.1 200 OK\r\n")) << first;
  EXPECT_TRUE(first.ends_with("\r\n\r\n{\"state\":\"connected\"}\n")) << first;

  httplib::Client c("127.0.0.1", s.Port());
  c.set_keep_alive(true);
  for (const char* path : {"/large", "/small", "/large"}) {
    SCOPED_TRACE(path);
    auto r = c.Get(path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body.size(), std::string(path) == "/large" ? large.size() : 22u);
  }
  EXPECT_TRUE(s.Shutdown(Context().WithTimeout(seconds(5))));
}

}  // namespace
}  // namespace parlevo::loopback
