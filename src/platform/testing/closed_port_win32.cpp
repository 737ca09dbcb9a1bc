/*
 * Winsock form of the reserved port: the socket is bound but never listens, and stays open for the
 * object's lifetime.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include <stdexcept>

#include "platform/testing/closed_port.hpp"

namespace parlevo::platform::testing {

ClosedPort::ClosedPort() {
  WSADATA wsa;
  // Winsock must be started before the first socket call; the destructor's WSACleanup balances
  // this, after the socket is closed.
  if (::WSAStartup(MAKEWORD(2, 2), &wsa) != 0) throw std::runtime_error("WSAStartup failed");
  const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) throw std::runtime_error("socket failed");
  handle_ = static_cast<intptr_t>(s);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof a;
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::runtime_error("bind 127.0.0.1:0 failed");
  port_ = ntohs(a.sin_port);
}

ClosedPort::~ClosedPort() {
  ::closesocket(static_cast<SOCKET>(handle_));
  ::WSACleanup();
}

}  // namespace parlevo::platform::testing
