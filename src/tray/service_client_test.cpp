#include "tray/service_client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/socket.hpp"

namespace parlevo::tray {
namespace {

using Steady = std::chrono::steady_clock;

// What the scripted service does with the next request it reads.
struct Step {
  std::string reply;           // sent as it stands
  bool close_after = false;    // then closes the connection
  bool close_instead = false;  // closes without answering
  bool silent = false;         // never answers
};

// A service that answers each request, on whichever connection it comes, with the next step of
// its script, and records the requests and the connections it accepted.
class ScriptedService {
 public:
  explicit ScriptedService(std::vector<Step> script) : script_(script.begin(), script.end()) {
    auto l = platform::ListenLoopback(0);
    if (!l) return;
    listener_ = std::move(*l);
    port_ = platform::LocalAddress(listener_.get()).port;
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }
  ~ScriptedService() {
    stop_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    for (auto& t : conns_) t.join();
  }

  int port() const { return port_; }
  int accepted() const { return accepted_; }
  std::vector<std::string> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void AcceptLoop() {
    while (!stop_) {
      auto s = platform::Accept(listener_.get(), Steady::now() + std::chrono::milliseconds(50));
      if (!s) continue;
      ++accepted_;
      conns_.emplace_back([this, sock = std::make_shared<platform::Socket>(std::move(*s))] { Serve(sock->get()); });
    }
  }

  // Reads one request, head and Content-Length body; false when the client went or the test ends.
  bool ReadRequest(platform::SocketHandle sock, std::string& buf, std::string* request) {
    size_t need = std::string::npos;
    for (;;) {
      const size_t end = buf.find("\r\n\r\n");
      if (end != std::string::npos && need == std::string::npos) {
        need = end + 4;
        const size_t at = buf.find("Content-Length: ");
        if (at != std::string::npos && at < end) need += std::stoul(buf.substr(at + 16));
      }
      if (need != std::string::npos && buf.size() >= need) {
        *request = buf.substr(0, need);
        buf.erase(0, need);
        return true;
      }
      if (stop_) return false;
      platform::PollEntry p{.sock = sock, .events = platform::kSocketReadable};
      if (platform::Poll({&p, 1}, Steady::now() + std::chrono::milliseconds(50)).count == 0) continue;
      char chunk[4096];
      const platform::IoResult r = platform::Recv(sock, chunk, sizeof chunk, platform::SocketWait::kNoWait);
      if (r.status == platform::IoStatus::kWouldBlock) continue;
      if (!r.ok() || r.count == 0) return false;
      buf.append(chunk, r.count);
    }
  }

  void Serve(platform::SocketHandle sock) {
    std::string buf, request;
    while (ReadRequest(sock, buf, &request)) {
      Step step;
      {
        std::lock_guard lock(mu_);
        requests_.push_back(request);
        if (script_.empty()) return;
        step = script_.front();
        script_.pop_front();
      }
      if (step.close_instead) return;
      while (step.silent && !stop_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (step.silent) return;
      (void)platform::Send(sock, step.reply.data(), step.reply.size(), platform::SocketWait::kBlock);
      if (step.close_after) return;
    }
  }

  platform::Socket listener_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  std::vector<std::thread> conns_;  // touched by the acceptor only, until it is joined
  std::mutex mu_;
  std::deque<Step> script_;             // guarded by mu_
  std::vector<std::string> requests_;  // guarded by mu_
};

ServiceCall Call(int port, std::string_view method, std::string_view target, std::string_view body = "") {
  return ServiceCall{.port = port, .method = method, .target = target, .body = body, .budget = std::chrono::seconds(20)};
}

// Every way a reply may be framed is read whole, and the connection serves the next request
// unless the reply ended it.
TEST(ServiceClientTest, ReadsEachFramingAndKeepsTheConnectionWhileItIsInStep) {
  struct Case {
    const char* name;
    Step step;
    int status;
    const char* body;
  };
  const Case cases[] = {
      {"length", {.reply = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"}, 200, "hello"},
      {"chunked, with an extension and a trailer",
       {.reply = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3;x=y\r\nabc\r\n2\r\nde\r\n0\r\nT: 1\r\n\r\n"},
       200, "abcde"},
      {"interim reply first", {.reply = "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok"},
       201, "ok"},
      {"no content", {.reply = "HTTP/1.1 204 No Content\r\n\r\n"}, 204, ""},
      {"until the service closes", {.reply = "HTTP/1.1 200 OK\r\n\r\nall of it", .close_after = true}, 200, "all of it"},
      {"length, on a new connection", {.reply = "HTTP/1.1 404 Not Found\r\nContent-Length: 1\r\n\r\nx"}, 404, "x"},
  };
  std::vector<Step> script;
  for (const Case& c : cases) script.push_back(c.step);
  ScriptedService service(script);
  ASSERT_NE(service.port(), 0);
  ServiceClient client;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = client.Fetch(Context(), Call(service.port(), "GET", "/api/status"));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
  }
  EXPECT_EQ(service.accepted(), 2) << "kept-alive connections were not reused, or a closed one was";
}

TEST(ServiceClientTest, SendsTheRequestWithItsHeadersAndBody) {
  ScriptedService service({{.reply = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"},
                           {.reply = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}});
  ServiceClient client;
  const loopback::HeaderList headers{{"X-Signature", "abc"}, {"Bad\r\nHeader", "x"}, {"X-Evil", "a\r\nInjected: 1"}};
  ServiceCall post = Call(service.port(), "POST", "/api/send?to=91 98", R"({"a":1})");
  post.headers = &headers;
  ASSERT_TRUE(client.Fetch(Context(), post));
  ASSERT_TRUE(client.Fetch(Context(), Call(service.port(), "GET", "/api/status")));
  const auto seen = service.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], "POST /api/send?to=91%2098 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(service.port()) +
                         "\r\nX-Signature: abc\r\nContent-Length: 7\r\n\r\n{\"a\":1}");
  EXPECT_EQ(seen[1], "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(service.port()) + "\r\n\r\n");
}

// A kept-alive connection that the service closes as the next request arrives: the request was
// not answered, so a GET goes again on a new connection, and a POST is never sent twice.
TEST(ServiceClientTest, AGetMeetingAClosedConnectionGoesAgainAndAPostDoesNot) {
  const Step ok{.reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"};
  ScriptedService service({ok, {.close_instead = true}, ok, ok, {.close_instead = true}});
  ServiceClient client;
  ASSERT_TRUE(client.Fetch(Context(), Call(service.port(), "GET", "/api/status")));
  auto again = client.Fetch(Context(), Call(service.port(), "GET", "/api/status"));
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->body, "ok");
  EXPECT_EQ(service.requests().size(), 3u);

  ASSERT_TRUE(client.Fetch(Context(), Call(service.port(), "GET", "/api/status")));
  auto post = client.Fetch(Context(), Call(service.port(), "POST", "/api/send", "{}"));
  ASSERT_FALSE(post);
  EXPECT_NE(post.error().message().find("POST http://127.0.0.1:" + std::to_string(service.port()) + "/api/send: "),
            std::string::npos)
      << post.error().message();
  EXPECT_EQ(service.requests().size(), 5u) << "the POST was sent twice";
}

TEST(ServiceClientTest, ALongAnswerIsCutAndItsConnectionIsNotUsedAgain) {
  const Step big{.reply = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'z')};
  ScriptedService service({big, big});
  ServiceClient client;
  ServiceCall call = Call(service.port(), "GET", "/api/queue/list");
  call.max_answer = 10;
  for (int i = 0; i < 2; ++i) {
    auto r = client.Fetch(Context(), call);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, std::string(10, 'z'));
  }
  EXPECT_EQ(service.accepted(), 2);
}

TEST(ServiceClientTest, FailuresNameTheCallAndASilentServiceRunsOutTheBudget) {
  ScriptedService service({{.silent = true}, {.reply = "NOT HTTP\r\n\r\n"}});
  ServiceClient client;
  ServiceCall call = Call(service.port(), "GET", "/api/status");
  call.budget = std::chrono::milliseconds(300);
  auto silent = client.Fetch(Context(), call);
  ASSERT_FALSE(silent);
  EXPECT_TRUE(Is(silent.error(), kDeadlineExceeded)) << silent.error().message();

  auto garbled = client.Fetch(Context(), Call(service.port(), "GET", "/api/status"));
  ASSERT_FALSE(garbled);
  EXPECT_NE(garbled.error().message().find("malformed status line"), std::string::npos) << garbled.error().message();

  const int closed_port = [] {
    auto l = platform::ListenLoopback(0);
    return l ? platform::LocalAddress(l->get()).port : 0;
  }();  // nothing listens there once the socket is closed
  auto refused = client.Fetch(Context(), Call(closed_port, "GET", "/api/status"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("GET http://127.0.0.1:" + std::to_string(closed_port) + "/api/status: "))
      << refused.error().message();
}

}  // namespace
}  // namespace parlevo::tray
