// The PC's LAN addresses and UDP datagrams for announcing and hearing services on the LAN.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "platform/socket.hpp"

namespace parlevo::platform {

// Dotted IPv4 addresses of this PC. First the address of the interface the system would use to
// reach route_probe (a UDP "connect" only picks a route; nothing is sent), when that works and is
// not loopback; then every other IPv4 interface address that is not loopback, not link-local
// (169.254.x.x) and not yet listed, in the order the system lists interfaces. Possibly empty.
std::vector<std::string> LocalIPv4Addresses(std::string_view route_probe);

// A UDP socket. Owns its descriptor, closed by Close or the destructor.
// THREAD-SAFETY: Receive runs on one thread; Close may be called from another to end it.
class UdpSocket {
 public:
  virtual ~UdpSocket() = default;
  // Waits for one datagram of at most max_bytes; a longer one is an error. Returns the payload.
  // Ends with the context's error when it is cancelled first.
  virtual Result<std::string> Receive(const Context& ctx, size_t max_bytes) = 0;
  virtual void Close() = 0;
};

// A socket bound to port on every interface (0.0.0.0). Error when the port is taken.
Result<std::unique_ptr<UdpSocket>> BindUdp(int port);

// A TCP connection to host:port, trying each address the name resolves to in turn, until deadline
// or the context ends. The socket blocks and is not inherited by child processes. Errors as
// DialTcp's.
Result<Socket> ConnectTcp(const Context& ctx, const std::string& host, const std::string& port,
                          std::chrono::steady_clock::time_point deadline);

// Opens (and closes again) a TCP connection to host:port, trying each address the name resolves
// to, until deadline or the context ends. Errors read "dial: ..." ("dial: i/o timeout" at the
// deadline).
Status DialTcp(const Context& ctx, const std::string& host, const std::string& port,
               std::chrono::steady_clock::time_point deadline);

// Sends one datagram to ip:port from a fresh socket with broadcasting allowed.
Status SendUdpBroadcast(std::string_view ip, int port, std::string_view payload);

}  // namespace parlevo::platform
