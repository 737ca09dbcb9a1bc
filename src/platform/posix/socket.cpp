#include "platform/socket.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <system_error>
#include <vector>

namespace parlevo::platform {
namespace {

IoResult FromErrno() {
  const int err = errno;
  if (err == EAGAIN || err == EWOULDBLOCK) return {.status = IoStatus::kWouldBlock};
  if (err == EINTR) return {.status = IoStatus::kInterrupted};
  return {.status = IoStatus::kFailed, .error = err};
}

// A count of 0 is passed on as a success; from recv on a stream with a non-empty buffer it means
// that the peer has finished sending.
IoResult Moved(ssize_t n) {
  if (n < 0) return FromErrno();
  return {.count = static_cast<size_t>(n)};
}

// time_point::max() means no deadline, which poll expects as -1. A deadline already past gives 0,
// a check without waiting.
int PollMillis(SocketClock::time_point until) {
  if (until == SocketClock::time_point::max()) return -1;
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(until - SocketClock::now()).count();
  if (us <= 0) return 0;
  // Rounds up: 1 microsecond becomes 1 ms and 1500 become 2 ms. Rounding down would turn the last
  // fraction into 0 and make callers spin until the deadline.
  const int64_t ms = (us + 999) / 1000;
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

// If the query fails, for instance because the socket is not connected, the result is a default
// SocketAddress. For a family other than IPv4 and IPv6 the ip stays empty.
SocketAddress AddressOf(SocketHandle s, int (*query)(int, sockaddr*, socklen_t*)) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  SocketAddress out;
  if (query(s, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return out;
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, buf, sizeof(buf));
    out.port = ntohs(a->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof(buf));
    out.port = ntohs(a->sin6_port);
  }
  out.ip = buf;
  return out;
}

sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// The result of setsockopt is ignored, so a socket that refuses the option is used without it.
void SetFlag(SocketHandle s, int level, int name) {
  int yes = 1;
  setsockopt(s, level, name, &yes, sizeof(yes));
}

}  // namespace

Status EnsureSockets() { return Ok(); }

IoResult Recv(SocketHandle s, char* buf, size_t size, SocketWait wait) {
  // MSG_DONTWAIT applies to this call alone, so the same socket can be used in both blocking and
  // non-blocking ways.
  return Moved(recv(s, buf, size, wait == SocketWait::kNoWait ? MSG_DONTWAIT : 0));
}

IoResult Send(SocketHandle s, const char* data, size_t size, SocketWait wait) {
  // MSG_NOSIGNAL makes a send to a closed connection fail with EPIPE; without it SIGPIPE would end
  // the process by default.
  return Moved(send(s, data, size, MSG_NOSIGNAL | (wait == SocketWait::kNoWait ? MSG_DONTWAIT : 0)));
}

IoResult Poll(std::span<PollEntry> entries, SocketClock::time_point until) {
  // The lobby polls hundreds of sockets, a connection mostly one: no allocation for the latter.
  std::array<pollfd, 4> small;
  std::vector<pollfd> large;
  std::span<pollfd> fds = small;
  // Up to four entries use the array on the stack, a fifth switches to the vector.
  if (entries.size() > small.size()) {
    large.resize(entries.size());
    fds = large;
  }
  fds = fds.first(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    short events = 0;
    if (entries[i].events & kSocketReadable) events |= POLLIN;
    if (entries[i].events & kSocketWritable) events |= POLLOUT;
    // poll skips negative descriptors, which is what kInvalidSocket is.
    fds[i] = pollfd{.fd = entries[i].sock, .events = events, .revents = 0};
    entries[i].ready = false;
  }
  const int n = poll(fds.data(), fds.size(), PollMillis(until));
  if (n < 0) return FromErrno();
  // Any returned event counts, errors and hang-ups too, which poll reports unasked. The caller's
  // next read or write then meets the actual error.
  for (size_t i = 0; i < entries.size(); ++i) entries[i].ready = fds[i].revents != 0;
  return {.count = static_cast<size_t>(n)};
}

// Ends both directions but keeps the descriptor, which still has to go through CloseSocket.
void ShutdownSocket(SocketHandle s) { shutdown(s, SHUT_RDWR); }

void CloseSocket(SocketHandle s) { close(s); }

void SetNoDelay(SocketHandle s) { SetFlag(s, IPPROTO_TCP, TCP_NODELAY); }

// Unlike SO_REUSEPORT, SO_REUSEADDR does not let a second process share a port that is in use.
void SetExclusiveAddressReuse(SocketHandle s) { SetFlag(s, SOL_SOCKET, SO_REUSEADDR); }

Status Listen(SocketHandle s, int backlog) {
  if (listen(s, backlog > 0 ? backlog : SOMAXCONN) != 0) return Fail("listen: " + SocketErrorText(errno));
  return Ok();
}

SocketAddress PeerAddress(SocketHandle s) { return AddressOf(s, getpeername); }
SocketAddress LocalAddress(SocketHandle s) { return AddressOf(s, getsockname); }

int LastSocketError() { return errno; }
void ClearSocketError() { errno = 0; }
std::string SocketErrorText(int code) { return std::error_code(code, std::system_category()).message(); }

// Port 0 lets the system choose a free port, which LocalAddress then reports. A backlog of 0 or
// less means the system's maximum.
Result<Socket> ListenLoopback(int port, int backlog) {
  const std::string what = "listen 127.0.0.1:" + std::to_string(port) + ": ";
  Socket s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s.valid()) return Fail(what + SocketErrorText(errno));
  SetExclusiveAddressReuse(s.get());
  const sockaddr_in a = Loopback(port);
  if (bind(s.get(), reinterpret_cast<const sockaddr*>(&a), sizeof(a)) != 0) return Fail(what + SocketErrorText(errno));
  if (listen(s.get(), backlog > 0 ? backlog : SOMAXCONN) != 0) return Fail(what + SocketErrorText(errno));
  return s;
}

Result<Socket> Accept(SocketHandle listener, SocketClock::time_point until) {
  for (;;) {
    PollEntry e{.sock = listener, .events = kSocketReadable};
    IoResult r = Poll({&e, 1}, until);
    if (r.status == IoStatus::kInterrupted) continue;
    if (!r.ok()) return Fail("accept: " + SocketErrorText(r.error));
    // Poll returning no ready entry means the time ran out.
    if (r.count == 0) return Fail(Error(kDeadlineExceeded, "accept: " + std::string(kDeadlineExceeded.text)));
    Socket c(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    if (c.valid()) return c;
    // The waiting connection can disappear between poll and accept4, so these errors lead back to
    // waiting with the same deadline.
    if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
    return Fail("accept: " + SocketErrorText(errno));
  }
}

Result<Socket> ConnectLoopback(int port) {
  const std::string what = "connect 127.0.0.1:" + std::to_string(port) + ": ";
  Socket s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s.valid()) return Fail(what + SocketErrorText(errno));
  const sockaddr_in a = Loopback(port);
  if (connect(s.get(), reinterpret_cast<const sockaddr*>(&a), sizeof(a)) != 0)
    return Fail(what + SocketErrorText(errno));
  return s;
}

PollWaker::PollWaker() {
  int fds[2];
  // Both ends are non-blocking: Wake must not hang on a full pipe, and Drain relies on read
  // failing once the pipe is empty.
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
  read_ = fds[0];
  write_ = fds[1];
}

PollWaker::~PollWaker() {
  if (read_ != kInvalidSocket) close(read_);
  if (write_ != kInvalidSocket) close(write_);
}

void PollWaker::Wake() {
  if (write_ == kInvalidSocket) return;
  char b = 1;
  (void)!write(write_, &b, 1);  // a full pipe already wakes the poller
}

// Empties the pipe, so several Wake calls collapse into one. Until this runs the read end stays
// readable, and every poll on it returns at once.
void PollWaker::Drain() {
  if (read_ == kInvalidSocket) return;
  char drain[64];
  while (read(read_, drain, sizeof(drain)) > 0) {
  }
}

}  // namespace parlevo::platform
