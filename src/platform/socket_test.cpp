/*
 * Exercises the socket layer over real loopback TCP connections, with no mocks. Most tests start
 * from one helper that listens, connects and accepts, then check the accepted end before using it.
 * Waits take absolute deadlines: generous ones where an event must come, short or already reached
 * ones where nothing may come. Failure cases check the reported status or the start of the
 * message.
 */
#include "platform/socket.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace parlevo::platform {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The deadline is fixed when this is called, so each wait needs a fresh call.
SocketClock::time_point In(std::chrono::milliseconds d) { return SocketClock::now() + d; }

// A connected pair over a listener on 127.0.0.1.
struct Pair {
  Socket listener, client, server;
  int port = 0;
};

// The client can connect before Accept is called because the listening socket's backlog completes
// the handshake. A failed step records a test failure and returns early; server is filled last, so
// a valid server means that the earlier steps succeeded too.
Pair Connect() {
  Pair p;
  auto l = ListenLoopback(0);
  EXPECT_TRUE(l) << l.error().message();
  if (!l) return p;
  p.listener = std::move(*l);
  p.port = LocalAddress(p.listener.get()).port;
  auto c = ConnectLoopback(p.port);
  EXPECT_TRUE(c) << c.error().message();
  if (!c) return p;
  p.client = std::move(*c);
  auto s = Accept(p.listener.get(), In(seconds(10)));
  EXPECT_TRUE(s) << s.error().message();
  if (s) p.server = std::move(*s);
  return p;
}

// A partial count is a failure here, even when the status is ok.
bool SendAll(SocketHandle s, std::string_view data) {
  IoResult r = Send(s, data.data(), data.size(), SocketWait::kBlock);
  return r.ok() && r.count == data.size();
}

TEST(SocketTest, ConnectedPairMovesBytesAndReportsBothEnds) {
  Pair p = Connect();
  ASSERT_TRUE(p.server.valid());
  EXPECT_NE(p.port, 0);
  const SocketAddress peer = PeerAddress(p.server.get());
  const SocketAddress local = LocalAddress(p.server.get());
  EXPECT_EQ(peer.ip, "127.0.0.1");
  // The client's port was picked by the system at connect, so it is compared with what the client
  // itself reports.
  EXPECT_EQ(peer.port, LocalAddress(p.client.get()).port);
  EXPECT_EQ(local.ip, "127.0.0.1");
  EXPECT_EQ(local.port, p.port);

  char buf[64];
  // Nothing sent yet: a read that may not wait says so instead of blocking.
  EXPECT_EQ(Recv(p.server.get(), buf, sizeof(buf), SocketWait::kNoWait).status, IoStatus::kWouldBlock);

  ASSERT_TRUE(SendAll(p.client.get(), "hello"));
  PollEntry e{.sock = p.server.get(), .events = kSocketReadable};
  IoResult ready = Poll({&e, 1}, In(seconds(10)));
  ASSERT_TRUE(ready.ok());
  EXPECT_EQ(ready.count, 1u);
  EXPECT_TRUE(e.ready);
  IoResult got = Recv(p.server.get(), buf, sizeof(buf), SocketWait::kNoWait);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(std::string(buf, got.count), "hello");

  // The peer's close reads as the end of the stream.
  p.client.Reset();
  e.ready = false;
  ASSERT_EQ(Poll({&e, 1}, In(seconds(10))).count, 1u);
  // End of stream is an ok result with a count of 0, which keeps it apart from kWouldBlock, seen
  // above on an open but silent connection.
  got = Recv(p.server.get(), buf, sizeof(buf), SocketWait::kBlock);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.count, 0u);
}

TEST(SocketTest, PollReportsOnlyTheReadySocketsAndEndsAtTheDeadline) {
  Pair a = Connect();
  Pair b = Connect();
  ASSERT_TRUE(a.server.valid() && b.server.valid());
  // The invalid handle sits in the middle to show that Poll passes over it and still writes each
  // result to its own entry: b's byte must mark index 2, not 1.
  std::vector<PollEntry> entries = {{.sock = a.server.get(), .events = kSocketReadable},
                                    {.sock = kInvalidSocket, .events = kSocketReadable},
                                    {.sock = b.server.get(), .events = kSocketReadable}};
  IoResult none = Poll(entries, In(milliseconds(30)));
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none.count, 0u);

  ASSERT_TRUE(SendAll(b.client.get(), "x"));
  IoResult one = Poll(entries, In(seconds(10)));
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one.count, 1u);
  EXPECT_FALSE(entries[0].ready);
  EXPECT_FALSE(entries[1].ready);
  EXPECT_TRUE(entries[2].ready);

  PollEntry w{.sock = a.server.get(), .events = kSocketWritable};
  EXPECT_EQ(Poll({&w, 1}, In(seconds(10))).count, 1u) << "an idle connection has room to write";
}

TEST(SocketTest, WakerEndsAPollWithoutDeadlineAndDrainsToQuiet) {
  PollWaker waker;
  ASSERT_NE(waker.Handle(), kInvalidSocket);
  PollEntry e{.sock = waker.Handle(), .events = kSocketReadable};
  // A deadline of now makes Poll a check without waiting: the waker starts out quiet.
  EXPECT_EQ(Poll({&e, 1}, SocketClock::now()).count, 0u);

  std::thread waking([&] {
    std::this_thread::sleep_for(milliseconds(20));
    waker.Wake();
    waker.Wake();  // folded into the first
  });
  // With the largest time point as deadline, only the wake can end this call.
  IoResult r = Poll({&e, 1}, SocketClock::time_point::max());
  // Joining before Drain makes sure that both wakes have happened; a second one landing after
  // Drain would make the handle readable again and fail the last check.
  waking.join();
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(e.ready);
  waker.Drain();
  EXPECT_EQ(Poll({&e, 1}, SocketClock::now()).count, 0u) << "drained, yet still readable";
}

TEST(SocketTest, AHeldPortIsNotSharedButARestartedListenerGetsItBack) {
  Pair p = Connect();
  ASSERT_TRUE(p.server.valid());
  auto second = ListenLoopback(p.port);
  EXPECT_FALSE(second) << "a second listener took a port in use";
  if (!second) {
    EXPECT_EQ(second.error().message().rfind("listen 127.0.0.1:" + std::to_string(p.port) + ": ", 0), 0u);
  }

  // The server closes first, so its end of the connection lingers on the port (TIME_WAIT).
  p.server.Reset();
  char buf[16];
  PollEntry e{.sock = p.client.get(), .events = kSocketReadable};
  // Waits until the server's close has reached the client, so that the client closes second.
  ASSERT_EQ(Poll({&e, 1}, In(seconds(10))).count, 1u);
  EXPECT_EQ(Recv(p.client.get(), buf, sizeof(buf), SocketWait::kBlock).count, 0u);
  p.client.Reset();
  p.listener.Reset();
  auto again = ListenLoopback(p.port);
  EXPECT_TRUE(again) << again.error().message();
}

TEST(SocketTest, WritesToAClosedConnectionFailInsteadOfEndingTheProcess) {
  Pair p = Connect();
  ASSERT_TRUE(p.server.valid());
  p.client.Reset();
  const std::string chunk(64 * 1024, 'x');
  bool failed = false;
  // The first sends may still succeed, since the system can accept bytes before it learns that the
  // peer is gone. Up to 100 chunks of 64 KiB, 6.25 MiB in all, give the error time to show.
  for (int i = 0; i < 100 && !failed; ++i) {
    IoResult r = Send(p.server.get(), chunk.data(), chunk.size(), SocketWait::kBlock);
    failed = r.status == IoStatus::kFailed;
    if (failed) {
      EXPECT_FALSE(SocketErrorText(r.error).empty());
    }
  }
  EXPECT_TRUE(failed);
}

TEST(SocketTest, AcceptEndsAtItsDeadlineAndConnectToAClosedPortFails) {
  auto l = ListenLoopback(0);
  ASSERT_TRUE(l) << l.error().message();
  // Read while the listener is open; after the Reset below there is no socket left to ask.
  const int port = LocalAddress(l->get()).port;
  auto none = Accept(l->get(), In(milliseconds(20)));
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), kDeadlineExceeded));
  l->Reset();
  auto refused = ConnectLoopback(port);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message().rfind("connect 127.0.0.1:" + std::to_string(port) + ": ", 0), 0u);
}

}  // namespace
}  // namespace parlevo::platform
