/*
 * Winsock networking for Windows: finds this machine's IPv4 addresses, receives and broadcasts UDP
 * datagrams, and opens TCP connections. Each entry point outside the anonymous namespaces first
 * makes sure Winsock is up, directly or through ConnectTcp, and gives an empty list or an error
 * when it is not. Waits for a datagram or a pending connect are cut into short polls, with the
 * Context checked before each one.
 */
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/net.hpp"
#include "platform/ipv4_addr.hpp"
#include "platform/socket.hpp"
#include "platform/win32/wide.hpp"

namespace parlevo::platform {
namespace {

bool StartWinsock() { return EnsureSockets().has_value(); }

// Winsock codes, including those getaddrinfo returns on Windows, share the system's error
// numbering, so the Win32 message lookup serves them too.
std::string WsaText(int err) { return win32::ErrorFromCode(static_cast<DWORD>(err)).message(); }

using ipv4::Dotted;
using ipv4::IsLoopback;

// Connecting a UDP socket sends nothing: it only makes the system pick a route and a local
// address, which getsockname then reads. Port 80 therefore need not be open on the probe. The
// result is "" when the probe is not a dotted IPv4 address, no route exists, or the local address
// is loopback or 0.0.0.0.
std::string PreferredOutbound(std::string_view probe) {
  in_addr dst{};
  if (::inet_pton(AF_INET, std::string(probe).c_str(), &dst) != 1) return "";
  SOCKET s = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) return "";
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(80);
  to.sin_addr = dst;
  std::string out;
  if (::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 0) {
    sockaddr_storage local{};
    int len = sizeof(local);
    in_addr a{};
    if (::getsockname(s, reinterpret_cast<sockaddr*>(&local), &len) == 0 &&
        ipv4::Of(reinterpret_cast<sockaddr*>(&local), &a) && !IsLoopback(a) && a.s_addr != 0)
      out = Dotted(a);
  }
  ::closesocket(s);
  return out;
}

// Owns the socket. The mutex covers only the handle, not the wait, so Close from another thread
// need not sit out a poll in Receive.
class WinUdpSocket final : public UdpSocket {
 public:
  explicit WinUdpSocket(SOCKET s) : sock_(s) {}
  ~WinUdpSocket() override { Close(); }

  Result<std::string> Receive(const Context& ctx, size_t max_bytes) override {
    // The spare byte exposes oversized datagrams. With max_bytes 1500 the buffer holds 1501: a
    // datagram of 1501 bytes fits and fails the length check below, a longer one gives
    // WSAEMSGSIZE, and both end in the same error.
    std::string buf(max_bytes + 1, '\0');
    for (;;) {
      // Fetched again on each round, so that a Close during the last 200 ms wait is noticed.
      SOCKET s = Sock();
      if (s == INVALID_SOCKET) return Fail("udp: socket closed");
      RETURN_IF_ERROR(ctx.Err());
      WSAPOLLFD p{};
      p.fd = s;
      p.events = POLLRDNORM;
      int n = ::WSAPoll(&p, 1, 200);
      if (n == SOCKET_ERROR) return Fail("udp: poll: " + WsaText(::WSAGetLastError()));
      if (n == 0) continue;
      int got = ::recv(s, buf.data(), static_cast<int>(buf.size()), 0);
      if (got == SOCKET_ERROR) {
        int err = ::WSAGetLastError();
        if (err == WSAEMSGSIZE) return Fail("udp: datagram larger than buffer");
        return Fail("udp: read: " + WsaText(err));
      }
      if (static_cast<size_t>(got) > max_bytes) return Fail("udp: datagram larger than buffer");
      // An empty datagram is valid: got is 0 and the caller receives an empty string, not an
      // error.
      buf.resize(static_cast<size_t>(got));
      return buf;
    }
  }

  void Close() override {
    std::lock_guard lock(mu_);
    if (sock_ != INVALID_SOCKET) ::closesocket(sock_);
    sock_ = INVALID_SOCKET;
  }

 private:
  SOCKET Sock() {
    std::lock_guard lock(mu_);
    return sock_;
  }
  std::mutex mu_;
  SOCKET sock_;  // guarded by mu_
};

}  // namespace

std::vector<std::string> LocalIPv4Addresses(std::string_view route_probe) {
  std::vector<std::string> out;
  if (!StartWinsock()) return out;
  // The address used for outbound traffic goes first; the adapters' addresses follow in system
  // order.
  if (std::string first = PreferredOutbound(route_probe); !first.empty()) out.push_back(first);
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buf;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  // On overflow the call stores the size it needs in size, and the next round allocates that much.
  // Adapters can appear between two calls, hence more than one retry.
  for (int tries = 0; tries < 3 && rc == ERROR_BUFFER_OVERFLOW; ++tries) {
    buf.resize(size);
    rc = ::GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                                nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  // The outbound address, if one was found, is still returned here.
  if (rc != NO_ERROR) return out;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a; a = a->Next) {
    if (a->IfType == IF_TYPE_SOFTWARE_LOOPBACK) continue;
    for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
      in_addr addr{};
      if (!ipv4::Of(u->Address.lpSockaddr, &addr) || IsLoopback(addr) || addr.s_addr == 0) continue;
      std::string dotted = Dotted(addr);
      // Windows assigns itself 169.254.x.x when no DHCP server answers.
      if (dotted.rfind("169.254.", 0) == 0) continue;
      // The outbound address turns up again under its own adapter; this keeps it once, at the
      // front.
      if (std::find(out.begin(), out.end(), dotted) == out.end()) out.push_back(dotted);
    }
  }
  return out;
}

Result<std::unique_ptr<UdpSocket>> BindUdp(int port) {
  if (!StartWinsock()) return Fail("udp: winsock unavailable");
  SOCKET s = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) return Fail("udp: socket: " + WsaText(::WSAGetLastError()));
  // Without this another program could bind the same port and steal the announcements.
  BOOL yes = TRUE;
  ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes), sizeof(yes));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<u_short>(port));
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    // Read before closesocket, which may overwrite the thread's last error.
    int err = ::WSAGetLastError();
    ::closesocket(s);
    return Fail("udp: bind :" + std::to_string(port) + ": " + WsaText(err));
  }
  return std::unique_ptr<UdpSocket>(std::make_unique<WinUdpSocket>(s));
}

Status SendUdpBroadcast(std::string_view ip, int port, std::string_view payload) {
  if (!StartWinsock()) return Fail("udp: winsock unavailable");
  in_addr dst{};
  if (::inet_pton(AF_INET, std::string(ip).c_str(), &dst) != 1) return Fail("udp: bad address " + std::string(ip));
  SOCKET s = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) return Fail("udp: socket: " + WsaText(::WSAGetLastError()));
  // Winsock refuses to send to a broadcast address unless this option is set.
  BOOL yes = TRUE;
  ::setsockopt(s, SOL_SOCKET, SO_BROADCAST, reinterpret_cast<const char*>(&yes), sizeof(yes));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<u_short>(port));
  to.sin_addr = dst;
  int n = ::sendto(s, payload.data(), static_cast<int>(payload.size()), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
  int err = ::WSAGetLastError();
  ::closesocket(s);
  if (n == SOCKET_ERROR) return Fail("udp: send: " + WsaText(err));
  return Ok();
}

namespace {

// Connects in non-blocking mode, so the wait can obey ctx and deadline, then returns the socket in
// blocking mode.
Result<Socket> DialOne(const Context& ctx, const addrinfo* ai, std::chrono::steady_clock::time_point deadline) {
  Socket s(::WSASocketW(ai->ai_family, ai->ai_socktype, ai->ai_protocol, nullptr, 0,
                        WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
  if (!s.valid()) return Fail("dial: socket: " + WsaText(::WSAGetLastError()));
  u_long nonblocking = 1;
  ::ioctlsocket(s.get(), FIONBIO, &nonblocking);
  auto blocking = [&]() -> Result<Socket> {
    u_long off = 0;
    ::ioctlsocket(s.get(), FIONBIO, &off);
    return std::move(s);
  };
  if (::connect(s.get(), ai->ai_addr, static_cast<int>(ai->ai_addrlen)) == 0) return blocking();
  // WSAEWOULDBLOCK means the connect is under way; any other code is final.
  if (int err = ::WSAGetLastError(); err != WSAEWOULDBLOCK) return Fail("dial: " + WsaText(err));
  // Poll in short slices so a cancelled request stops waiting promptly.
  while (true) {
    RETURN_IF_ERROR(ctx.Err());
    // Rounded down to whole milliseconds: with 250 ms left the polls last at most 100, 100 and
    // about 50 ms, and less than 1 ms left counts as a timeout.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Fail("dial: i/o timeout");
    WSAPOLLFD p{.fd = s.get(), .events = POLLOUT, .revents = 0};
    int n = ::WSAPoll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 100)));
    if (n == SOCKET_ERROR) return Fail("dial: poll: " + WsaText(::WSAGetLastError()));
    // The poll also wakes for a failed connect, so SO_ERROR decides. If only the poll flags show a
    // failure, it is reported as a refused connection.
    if (n > 0) {
      int err = 0;
      int len = sizeof err;
      ::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len);
      if (err != 0 || (p.revents & (POLLERR | POLLHUP))) return Fail("dial: " + WsaText(err != 0 ? err : WSAECONNREFUSED));
      return blocking();
    }
  }
}

}  // namespace

// Tries the resolved addresses, IPv4 or IPv6, in the order given until one connects. They share
// one deadline, so a slow address leaves less time for the next, and the error returned is that of
// the last one tried.
Result<Socket> ConnectTcp(const Context& ctx, const std::string& host, const std::string& port,
                          std::chrono::steady_clock::time_point deadline) {
  if (!StartWinsock()) return Fail("dial: winsock unavailable");
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0)
    return Fail("dial: lookup " + host + ": " + WsaText(rc));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(res, ::freeaddrinfo);
  Error last("dial: no address");
  for (const addrinfo* ai = res; ai; ai = ai->ai_next) {
    Result<Socket> s = DialOne(ctx, ai, deadline);
    if (s) return s;
    last = s.error();
    // Once cancelled, further addresses would only fail in the same way.
    if (ctx.Done()) break;
  }
  return Fail(last);
}

// Tells only whether a connection can be made; the connected socket is not handed to the caller.
Status DialTcp(const Context& ctx, const std::string& host, const std::string& port,
               std::chrono::steady_clock::time_point deadline) {
  RETURN_IF_ERROR(ConnectTcp(ctx, host, port, deadline));
  return Ok();
}

}  // namespace parlevo::platform
#endif  // _WIN32
