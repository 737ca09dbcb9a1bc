/*
 * Carries the program's socket calls on Winsock: loopback listeners and connections, sends and
 * receives, polling against a deadline, and a waker that interrupts a poll. Poll is the centre:
 * Accept waits in it, and Recv and Send ask it first when they must not wait. Winsock must be
 * started before other calls, so the functions that create sockets, and Poll, go through
 * EnsureSockets. Transfer results pass through Moved and FromWsa, which split errors into
 * would-block, interrupted and failed.
 */
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <array>
#include <climits>
#include <thread>
#include <type_traits>
#include <vector>

#include "platform/socket.hpp"
#include "platform/win32/wide.hpp"

#ifndef WSA_FLAG_NO_HANDLE_INHERIT
// For SDK headers that do not define the flag.
#define WSA_FLAG_NO_HANDLE_INHERIT 0x80
#endif

namespace parlevo::platform {
namespace {

// Handles go to Winsock without a cast, so the portable type and its invalid value must be exactly
// Winsock's.
static_assert(std::is_same_v<SocketHandle, SOCKET>, "SocketHandle must be Winsock's SOCKET");
static_assert(kInvalidSocket == INVALID_SOCKET);

IoResult FromWsa(int err) {
  if (err == WSAEWOULDBLOCK) return {.status = IoStatus::kWouldBlock};
  if (err == WSAEINTR) return {.status = IoStatus::kInterrupted};
  return {.status = IoStatus::kFailed, .error = err};
}

// Has to follow the socket call directly, while WSAGetLastError still holds its code. A count of 0
// from a receive means the peer has closed its side.
IoResult Moved(int n) {
  if (n == SOCKET_ERROR) return FromWsa(::WSAGetLastError());
  return {.count = static_cast<size_t>(n)};
}

// Winsock takes lengths as int, so a larger buffer is moved only in part, and the caller sees that
// in the count.
int IoSize(size_t size) { return size > INT_MAX ? INT_MAX : static_cast<int>(size); }

// Time left until a deadline, as WSAPoll wants it: -1 waits without end, 0 does not wait.
int PollMillis(SocketClock::time_point until) {
  if (until == SocketClock::time_point::max()) return -1;
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(until - SocketClock::now()).count();
  if (us <= 0) return 0;
  // Rounds up: 1500 us gives (1500 + 999) / 1000 = 2 ms. Rounding down would turn the last
  // fraction into 0 and make callers spin until the deadline.
  const int64_t ms = (us + 999) / 1000;
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

// Whether a socket has the event now, for calls that must not wait: Winsock has no per-call
// flag for that, and switching the socket to non-blocking would change it for every caller.
bool ReadyNow(SocketHandle s, unsigned event) {
  PollEntry e{.sock = s, .events = event};
  // A deadline of now makes the poll return at once. A socket with an error also counts as ready,
  // so the call that follows reports it.
  IoResult r = Poll({&e, 1}, SocketClock::now());
  return r.ok() && r.count > 0;
}

// Serves both ends of a connection; query is getpeername or getsockname. If it fails, for instance
// on an unconnected socket, the address comes back as default-constructed.
SocketAddress AddressOf(SocketHandle s, int(WSAAPI* query)(SOCKET, sockaddr*, int*)) {
  sockaddr_storage ss{};
  int len = sizeof(ss);
  SocketAddress out;
  if (query(s, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return out;
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, buf, sizeof(buf));
    out.port = ntohs(a->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof(buf));
    out.port = ntohs(a->sin6_port);
  }
  out.ip = buf;
  return out;
}

// Address and port go in network byte order. Port 0 lets the system choose a free one when
// binding.
sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<u_short>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

void SetFlag(SocketHandle s, int level, int name) {
  BOOL yes = TRUE;
  ::setsockopt(s, level, name, reinterpret_cast<const char*>(&yes), sizeof(yes));
}

// Sockets are not handed to child processes (the bridge): a child holding a listener's or a
// connection's handle would keep it open after we close it.
Socket NewSocket(int type, int protocol) {
  // The flag acts at creation, so there is no moment in which a child started by another thread
  // could inherit the handle.
  return Socket(::WSASocketW(AF_INET, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
}

}  // namespace

Status EnsureSockets() {
  // A static local is initialised once even with several threads, so Winsock starts on first use
  // and later calls repeat that first result, failure included.
  static const int err = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data);
  }();
  if (err != 0) return Fail("winsock: start: " + SocketErrorText(err));
  return Ok();
}

IoResult Recv(SocketHandle s, char* buf, size_t size, SocketWait wait) {
  if (wait == SocketWait::kNoWait && !ReadyNow(s, kSocketReadable)) return {.status = IoStatus::kWouldBlock};
  return Moved(::recv(s, buf, IoSize(size), 0));
}

IoResult Send(SocketHandle s, const char* data, size_t size, SocketWait wait) {
  if (wait == SocketWait::kNoWait && !ReadyNow(s, kSocketWritable)) return {.status = IoStatus::kWouldBlock};
  // May send less than size; the caller has to send the rest.
  return Moved(::send(s, data, IoSize(size), 0));
}

// Waits until an entry is ready or the deadline passes, sets each entry's ready flag and returns
// how many are ready; 0 means the time ran out.
IoResult Poll(std::span<PollEntry> entries, SocketClock::time_point until) {
  // A connection polls its one socket on every read and write: no allocation for that.
  std::array<WSAPOLLFD, 4> small_fds;
  std::array<size_t, 4> small_index;
  std::vector<WSAPOLLFD> large_fds;
  std::vector<size_t> large_index;
  std::span<WSAPOLLFD> fds = small_fds;
  std::span<size_t> index = small_index;  // the entry of each polled socket
  if (entries.size() > small_fds.size()) {
    large_fds.resize(entries.size());
    large_index.resize(entries.size());
    fds = large_fds;
    index = large_index;
  }
  size_t polled = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    entries[i].ready = false;
    // An entry without a socket is skipped and stays not ready, so callers may leave slots empty.
    if (entries[i].sock == kInvalidSocket) continue;
    WSAPOLLFD p{};
    p.fd = entries[i].sock;
    if (entries[i].events & kSocketReadable) p.events |= POLLRDNORM;
    if (entries[i].events & kSocketWritable) p.events |= POLLWRNORM;
    fds[polled] = p;
    // Skipping shifts positions, so the way back is kept: entries {A, none, C} give fds {A, C} and
    // index {0, 2}, and the result of fds[1] goes to entries[2].
    index[polled] = i;
    ++polled;
  }
  if (polled == 0) {
    // WSAPoll refuses an empty set; POSIX poll just waits, and so do we.
    if (until == SocketClock::time_point::max()) return {.status = IoStatus::kFailed, .error = WSAEINVAL};
    // A wait without a deadline was refused above, since with no socket nothing could end it.
    std::this_thread::sleep_until(until);
    return {};
  }
  if (Status st = EnsureSockets(); !st) return {.status = IoStatus::kFailed, .error = WSANOTINITIALISED};
  const int n = ::WSAPoll(fds.data(), static_cast<ULONG>(polled), PollMillis(until));
  if (n == SOCKET_ERROR) return FromWsa(::WSAGetLastError());
  // Hang-ups and errors set revents even when not asked for; they count as ready so that the next
  // read or write meets them.
  for (size_t k = 0; k < polled; ++k) entries[index[k]].ready = fds[k].revents != 0;
  return {.count = static_cast<size_t>(n)};
}

// Ends both directions but leaves the handle valid; CloseSocket still has to release it.
void ShutdownSocket(SocketHandle s) { ::shutdown(s, SD_BOTH); }

void CloseSocket(SocketHandle s) { ::closesocket(s); }

void SetNoDelay(SocketHandle s) { SetFlag(s, IPPROTO_TCP, TCP_NODELAY); }

// Windows lets a listener bind over TIME_WAIT connections without any option; SO_REUSEADDR there
// would let another program bind the same port and take our connections.
void SetExclusiveAddressReuse(SocketHandle s) { SetFlag(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE); }

Status Listen(SocketHandle s, int backlog) {
  // A backlog of 0 or less asks for the system's own maximum.
  if (::listen(s, backlog > 0 ? backlog : SOMAXCONN) != 0)
    return Fail("listen: " + SocketErrorText(::WSAGetLastError()));
  return Ok();
}

SocketAddress PeerAddress(SocketHandle s) { return AddressOf(s, ::getpeername); }
SocketAddress LocalAddress(SocketHandle s) { return AddressOf(s, ::getsockname); }

int LastSocketError() { return ::WSAGetLastError(); }
void ClearSocketError() { ::WSASetLastError(0); }
std::string SocketErrorText(int code) { return win32::ErrorFromCode(static_cast<DWORD>(code)).message(); }

Result<Socket> ListenLoopback(int port, int backlog) {
  const std::string what = "listen 127.0.0.1:" + std::to_string(port) + ": ";
  RETURN_IF_ERROR(EnsureSockets());
  Socket s = NewSocket(SOCK_STREAM, IPPROTO_TCP);
  if (!s.valid()) return Fail(what + SocketErrorText(::WSAGetLastError()));
  // Takes effect only if set before bind.
  SetExclusiveAddressReuse(s.get());
  const sockaddr_in a = Loopback(port);
  if (::bind(s.get(), reinterpret_cast<const sockaddr*>(&a), sizeof(a)) != 0)
    return Fail(what + SocketErrorText(::WSAGetLastError()));
  if (::listen(s.get(), backlog > 0 ? backlog : SOMAXCONN) != 0)
    return Fail(what + SocketErrorText(::WSAGetLastError()));
  return s;
}

Result<Socket> Accept(SocketHandle listener, SocketClock::time_point until) {
  for (;;) {
    PollEntry e{.sock = listener, .events = kSocketReadable};
    IoResult r = Poll({&e, 1}, until);
    // The deadline is a point in time, so trying again does not lengthen the wait.
    if (r.status == IoStatus::kInterrupted) continue;
    if (!r.ok()) return Fail("accept: " + SocketErrorText(r.error));
    if (r.count == 0) return Fail(Error(kDeadlineExceeded, "accept: " + std::string(kDeadlineExceeded.text)));
    Socket c(::accept(listener, nullptr, nullptr));
    // accept has no flag against inheritance, so it is switched off on the new handle afterwards.
    if (c.valid()) {
      ::SetHandleInformation(reinterpret_cast<HANDLE>(c.get()), HANDLE_FLAG_INHERIT, 0);
      return c;
    }
    const int err = ::WSAGetLastError();
    // The connection seen by the poll may be gone by now, reset by its peer or taken by another
    // thread; wait for the next one.
    if (err == WSAEINTR || err == WSAEWOULDBLOCK || err == WSAECONNRESET) continue;
    return Fail("accept: " + SocketErrorText(err));
  }
}

Result<Socket> ConnectLoopback(int port) {
  const std::string what = "connect 127.0.0.1:" + std::to_string(port) + ": ";
  RETURN_IF_ERROR(EnsureSockets());
  Socket s = NewSocket(SOCK_STREAM, IPPROTO_TCP);
  if (!s.valid()) return Fail(what + SocketErrorText(::WSAGetLastError()));
  const sockaddr_in a = Loopback(port);
  if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&a), sizeof(a)) != 0)
    return Fail(what + SocketErrorText(::WSAGetLastError()));
  return s;
}

// Makes one UDP socket that sends to itself, so a wake is a datagram that turns it readable and
// ends a Poll that includes it. The members are set last, after every step has worked.
PollWaker::PollWaker() {
  if (!EnsureSockets()) return;
  Socket s = NewSocket(SOCK_DGRAM, IPPROTO_UDP);
  if (!s.valid()) return;
  sockaddr_in a = Loopback(0);
  int len = sizeof(a);
  // The order matters: bind picks a free port, getsockname reads which, and connect aims the
  // socket at it. Connecting also drops datagrams from other senders.
  if (::bind(s.get(), reinterpret_cast<const sockaddr*>(&a), sizeof(a)) != 0 ||
      ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
      ::connect(s.get(), reinterpret_cast<const sockaddr*>(&a), sizeof(a)) != 0)
    return;
  // Neither a wake nor a drain may ever wait.
  u_long on = 1;
  if (::ioctlsocket(s.get(), FIONBIO, &on) != 0) return;
  // Both names hold the same socket, so the destructor closes just one.
  read_ = write_ = s.release();
}

PollWaker::~PollWaker() {
  if (read_ != kInvalidSocket) ::closesocket(read_);
}

void PollWaker::Wake() {
  if (write_ == kInvalidSocket) return;
  char b = 1;
  ::send(write_, &b, 1, 0);  // a full buffer already wakes the poller
}

// Call it after a wake was seen, or the socket stays readable and the next Poll returns at once.
// Each recv takes one datagram, so several wakes are cleared together; the empty non-blocking
// socket then gives an error, which ends the loop.
void PollWaker::Drain() {
  if (read_ == kInvalidSocket) return;
  char drain[64];
  while (::recv(read_, drain, sizeof(drain), 0) > 0) {
  }
}

}  // namespace parlevo::platform
#endif  // _WIN32
