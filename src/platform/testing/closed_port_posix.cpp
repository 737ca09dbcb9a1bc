/*
 * Reserves a loopback port by binding a socket without ever calling listen, and holds it until
 * destruction.
 */
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "platform/testing/closed_port.hpp"

namespace parlevo::platform::testing {

ClosedPort::ClosedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  handle_ = fd;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // sin_port is still 0, which lets the system choose a free port; getsockname then overwrites a
  // with the chosen one.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::runtime_error("bind 127.0.0.1:0 failed");
  port_ = ntohs(a.sin_port);
}

ClosedPort::~ClosedPort() { ::close(static_cast<int>(handle_)); }

}  // namespace parlevo::platform::testing
