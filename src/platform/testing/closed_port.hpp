// Test helper: a loopback TCP port that is bound but not listening, so that connections to it
// are refused at once and no other program takes it meanwhile.
#pragma once

#include <cstdint>
#include <string>

namespace parlevo::platform::testing {

class ClosedPort {
 public:
  ClosedPort();
  ~ClosedPort();
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;

  int port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  intptr_t handle_ = -1;  // a descriptor on POSIX, a SOCKET on Windows
  int port_ = 0;
};

}  // namespace parlevo::platform::testing
