// IPv4 helpers over socket addresses, shared by the POSIX and Win32 network code.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <cstring>
#include <string>

namespace parlevo::platform::ipv4 {

// The IPv4 address inside a v4 or v4-mapped v6 socket address.
inline bool Of(const sockaddr* sa, in_addr* out) {
  if (!sa) return false;
  if (sa->sa_family == AF_INET) {
    *out = reinterpret_cast<const sockaddr_in*>(sa)->sin_addr;
    return true;
  }
  if (sa->sa_family == AF_INET6) {
    const auto* a6 = reinterpret_cast<const sockaddr_in6*>(sa);
    if (!IN6_IS_ADDR_V4MAPPED(&a6->sin6_addr)) return false;
    std::memcpy(&out->s_addr, a6->sin6_addr.s6_addr + 12, 4);
    return true;
  }
  return false;
}

inline std::string Dotted(in_addr a) {
  char buf[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a, buf, sizeof(buf));
  return buf;
}

inline bool IsLoopback(in_addr a) { return (ntohl(a.s_addr) >> 24) == 127; }

}  // namespace parlevo::platform::ipv4
