/*
 * Lists the host's IPv4 addresses, exchanges UDP datagrams and opens TCP connections over POSIX
 * sockets. Waits for a datagram or a connection are cut into short polls, so a cancelled context
 * is noticed between them without a second thread. ConnectTcp resolves the name and hands the
 * addresses one by one to DialOne until one connects; DialTcp runs the same path and keeps only
 * the outcome. Errors carry a "udp:" or "dial:" prefix that tells which path failed.
 */
#include "platform/net.hpp"
#include "platform/ipv4_addr.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <system_error>

namespace parlevo::platform {
namespace {

std::string ErrnoText(int err) { return std::error_code(err, std::system_category()).message(); }

using ipv4::Dotted;
using ipv4::IsLoopback;

// Connects a datagram socket to probe and reads back the local address that the system chose for
// that route. Returns "" when probe is not a dotted IPv4 address, when there is no route, or when
// the address chosen is loopback or 0.0.0.0.
std::string PreferredOutbound(std::string_view probe) {
  in_addr dst{};
  if (inet_pton(AF_INET, std::string(probe).c_str(), &dst) != 1) return "";
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  sockaddr_in to{};
  to.sin_family = AF_INET;
  // Nothing is sent, so no service has to listen on this port.
  to.sin_port = htons(80);
  to.sin_addr = dst;
  std::string out;
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 0) {
    sockaddr_storage local{};
    socklen_t len = sizeof(local);
    in_addr a{};
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 &&
        ipv4::Of(reinterpret_cast<sockaddr*>(&local), &a) && !IsLoopback(a) && a.s_addr != 0)
      out = Dotted(a);
  }
  close(fd);
  return out;
}

// The descriptor sits behind mu_ because Close may come from another thread than Receive. Receive
// asks for it anew in each round, and a value of -1 ends the loop with an error.
class PosixUdpSocket final : public UdpSocket {
 public:
  explicit PosixUdpSocket(int fd) : fd_(fd) {}
  ~PosixUdpSocket() override { Close(); }

  Result<std::string> Receive(const Context& ctx, size_t max_bytes) override {
    std::string buf(max_bytes + 1, '\0');
    for (;;) {
      int fd = Fd();
      if (fd < 0) return Fail("udp: socket closed");
      RETURN_IF_ERROR(ctx.Err());
      // Short slices so that cancellation is noticed without a second thread.
      pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
      int n = poll(&p, 1, 200);
      if (n < 0 && errno != EINTR) return Fail("udp: poll: " + ErrnoText(errno));
      // Zero means the slice ran out, and a negative n here means a signal interrupted it; both go
      // back to check for a close or a cancel.
      if (n <= 0) continue;
      // MSG_TRUNC makes recv return the datagram's real length even when the buffer is shorter.
      // With max_bytes 1000, a datagram of 1500 bytes gives 1500 and is refused below instead of
      // being passed on cut short.
      ssize_t got = recv(fd, buf.data(), buf.size(), MSG_TRUNC);
      if (got < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return Fail("udp: read: " + ErrnoText(errno));
      }
      if (static_cast<size_t>(got) > max_bytes) return Fail("udp: datagram larger than buffer");
      // got is at most max_bytes here, so this only shrinks the buffer. An empty datagram is valid
      // and gives an empty string.
      buf.resize(static_cast<size_t>(got));
      return buf;
    }
  }

  void Close() override {
    std::lock_guard lock(mu_);
    // A repeated Close, such as the destructor's after an explicit one, finds -1 and does nothing.
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int Fd() {
    std::lock_guard lock(mu_);
    return fd_;
  }
  std::mutex mu_;
  int fd_;  // guarded by mu_
};

}  // namespace

std::vector<std::string> LocalIPv4Addresses(std::string_view route_probe) {
  std::vector<std::string> out;
  if (std::string first = PreferredOutbound(route_probe); !first.empty()) out.push_back(first);
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    in_addr a{};
    // ifa_addr may be null for an interface without an address; Of answers false for that and for
    // plain IPv6.
    if (!ipv4::Of(i->ifa_addr, &a) || IsLoopback(a) || a.s_addr == 0) continue;
    // Catches addresses outside 127.x.x.x that were assigned to a loopback interface.
    if ((i->ifa_flags & IFF_LOOPBACK) != 0) continue;
    std::string dotted = Dotted(a);
    if (dotted.starts_with("169.254.")) continue;
    if (std::find(out.begin(), out.end(), dotted) == out.end()) out.push_back(dotted);
  }
  freeifaddrs(list);
  return out;
}

Result<std::unique_ptr<UdpSocket>> BindUdp(int port) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail("udp: socket: " + ErrnoText(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    // Saved first, because close may overwrite errno.
    const int err = errno;
    close(fd);
    return Fail("udp: bind :" + std::to_string(port) + ": " + ErrnoText(err));
  }
  return std::unique_ptr<UdpSocket>(std::make_unique<PosixUdpSocket>(fd));
}

Status SendUdpBroadcast(std::string_view ip, int port, std::string_view payload) {
  in_addr dst{};
  if (inet_pton(AF_INET, std::string(ip).c_str(), &dst) != 1) return Fail("udp: bad address " + std::string(ip));
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail("udp: socket: " + ErrnoText(errno));
  int yes = 1;
  // Without this option the system refuses to send to a broadcast address.
  setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &yes, sizeof(yes));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr = dst;
  ssize_t n = sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
  const int err = errno;
  close(fd);
  if (n < 0) return Fail("udp: send: " + ErrnoText(err));
  return Ok();
}

namespace {

// Tries one address. The socket starts non-blocking so that connect returns at once and the wait
// can watch both the deadline and the context.
Result<Socket> DialOne(const Context& ctx, const addrinfo* ai, std::chrono::steady_clock::time_point deadline) {
  Socket s(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol));
  if (!s.valid()) return Fail(std::string("dial: socket: ") + std::strerror(errno));
  // Clears O_NONBLOCK once connected, since callers are promised a socket that blocks.
  auto blocking = [&]() -> Result<Socket> {
    ::fcntl(s.get(), F_SETFL, ::fcntl(s.get(), F_GETFL) & ~O_NONBLOCK);
    return std::move(s);
  };
  if (::connect(s.get(), ai->ai_addr, ai->ai_addrlen) == 0) return blocking();
  // EINPROGRESS means the handshake is under way; any other error is final for this address.
  if (errno != EINPROGRESS) return Fail(std::string("dial: ") + std::strerror(errno));
  // Poll in short slices so a cancelled request stops waiting promptly.
  while (true) {
    RETURN_IF_ERROR(ctx.Err());
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Fail("dial: i/o timeout");
    pollfd p{.fd = s.get(), .events = POLLOUT, .revents = 0};
    // Waits for the time left or 100 ms, whichever is shorter: with 250 ms left, the slices are
    // about 100, 100 and 50.
    int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 100)));
    if (n < 0 && errno != EINTR) return Fail(std::string("dial: poll: ") + std::strerror(errno));
    // Being writable only says that the attempt has ended. SO_ERROR tells how: 0 when connected,
    // else the reason, such as a refusal.
    if (n > 0) {
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) return Fail(std::string("dial: ") + std::strerror(err));
      return blocking();
    }
  }
}

}  // namespace

Result<Socket> ConnectTcp(const Context& ctx, const std::string& host, const std::string& port,
                          std::chrono::steady_clock::time_point deadline) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo could list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) return Fail(std::string("dial: lookup ") + host + ": " + ::gai_strerror(rc));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(res, ::freeaddrinfo);
  // Returned as it stands only when the list is empty; otherwise the error of the last address
  // tried replaces it.
  Error last("dial: no address");
  for (const addrinfo* ai = res; ai; ai = ai->ai_next) {
    // The deadline is one moment shared by the whole list, so time spent on a silent first address
    // is lost to the ones after it.
    Result<Socket> s = DialOne(ctx, ai, deadline);
    if (s) return s;
    last = s.error();
    // Once the context has ended, further addresses would only fail the same way.
    if (ctx.Done()) break;
  }
  return Fail(last);
}

Status DialTcp(const Context& ctx, const std::string& host, const std::string& port,
               std::chrono::steady_clock::time_point deadline) {
  RETURN_IF_ERROR(ConnectTcp(ctx, host, port, deadline));
  return Ok();
}

}  // namespace parlevo::platform
