// Bodies a gate asks to stream: the handler reads them from the connection in pieces, and the
// connection carries a next request only when the body was read to its end.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "base/context.hpp"
#include "loopback/server.hpp"
#include "platform/socket.hpp"

namespace parlevo::loopback {
namespace {

using std::chrono::seconds;

// Sends the text on one connection, then reads until the server closes it or three seconds pass
// without a byte.
std::string Exchange(int port, const std::string& text) {
  auto s = platform::ConnectLoopback(port);
  if (!s) return "connect failed";
  (void)platform::Send(s->get(), text.data(), text.size(), platform::SocketWait::kBlock);
  std::string got;
  for (;;) {
    platform::PollEntry p{.sock = s->get(), .events = platform::kSocketReadable};
    platform::IoResult ready = platform::Poll({&p, 1}, std::chrono::steady_clock::now() + seconds(3));
    if (!ready.ok() || ready.count == 0) break;
    char buf[4096];
    platform::IoResult r = platform::Recv(s->get(), buf, sizeof buf, platform::SocketWait::kBlock);
    if (!r.ok() || r.count == 0) break;
    got.append(buf, r.count);
  }
  return got;
}

// A request with a body; `last` asks the server to close the connection after its reply.
std::string Post(const std::string& target, const std::string& body, bool last = false, bool chunked = false) {
  std::string head = "POST " + target + " HTTP/1.1\r\nHost: x\r\n" + (last ? "Connection: close\r\n" : "");
  if (!chunked) return head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  char size[32];
  std::snprintf(size, sizeof size, "%zx", body.size());
  return head + "Transfer-Encoding: chunked\r\n\r\n" + size + "\r\n" + body + "\r\n0\r\n\r\n";
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(BodyStreamTest, AStreamedBodyIsReadInPiecesAndEndsTheConnectionWhenLeftUnread) {
  ServerOptions o;
  o.max_body = 1 << 20;
  o.header_timeout = seconds(1);  // also each read of a body: a body that stops is cut soon
  o.body_gate = [](const Request& req) { return BodyGate{.max_body = 1 << 20, .stream = req.path != "/plain"}; };
  Server s(
      [](Request& req, Response& res) {
        if (!req.body_stream) return res.Set(200, "text/plain", "whole " + std::to_string(req.body.size()) + ";");
        // "/half" reads half of the body and leaves the rest on the connection.
        const uint64_t stop = req.path == "/half" ? req.body_stream->Remaining() / 2 : UINT64_MAX;
        std::string piece(1000, '\0');
        uint64_t got = 0;
        size_t largest = 0;
        while (req.body_stream->Remaining() > 0 && got < stop) {
          auto n = req.body_stream->Read(piece.data(), piece.size());
          if (!n) return res.Set(400, "text/plain", n.error().message() + ";");
          got += *n;
          largest = std::max(largest, *n);
        }
        res.Set(200, "text/plain",
                "streamed " + std::to_string(got) + " in pieces up to " + std::to_string(largest) +
                    (req.body.empty() ? "" : " with a body") + ";");
      },
      o);
  ASSERT_TRUE(s.Start());
  const std::string big(300000, 'b');

  // Read to its end, the connection carries the next request, streamed or not.
  std::string got = Exchange(s.Port(), Post("/all", big) + Post("/plain", "12345") + Post("/all", "xy", true));
  EXPECT_EQ(Count(got, "streamed 300000 in pieces up to 1000;"), 1u) << got;
  EXPECT_EQ(Count(got, "whole 5;"), 1u) << got;
  EXPECT_EQ(Count(got, "streamed 2 in pieces up to 2;"), 1u) << got;

  // Left half unread, the rest is never taken for a request.
  got = Exchange(s.Port(), Post("/half", big) + Post("/plain", "12345"));
  EXPECT_EQ(Count(got, "streamed "), 1u) << got;
  EXPECT_EQ(Count(got, "Connection: close"), 1u) << got;
  EXPECT_EQ(Count(got, "whole"), 0u) << got;

  // A body that stops early is an error to the handler.
  got = Exchange(s.Port(), Post("/all", big).substr(0, 1000));
  EXPECT_NE(got.find("unexpected EOF;"), std::string::npos) << got;

  // A chunked body has no declared length: it is read ahead as usual.
  got = Exchange(s.Port(), Post("/all", "chunked body", true, true));
  EXPECT_NE(got.find("whole 12;"), std::string::npos) << got;
  EXPECT_TRUE(s.Shutdown(Context().WithTimeout(seconds(5))));
}

}  // namespace
}  // namespace parlevo::loopback
