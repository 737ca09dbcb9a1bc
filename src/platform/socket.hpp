// TCP sockets as our servers and tests use them, over socket layers that differ between hosts:
// the width of a handle, a layer that must be started, poll, error codes, and SIGPIPE on writes to
// a closed connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include "base/error.hpp"

namespace parlevo::platform {

// A socket as the host names it: a descriptor on POSIX, a pointer-wide SOCKET on Windows. It is
// the very type the HTTP library uses for its sockets, so handles pass between the two as they are.
#ifdef _WIN32
using SocketHandle = std::uintptr_t;
inline constexpr SocketHandle kInvalidSocket = ~SocketHandle{0};
#else
using SocketHandle = int;
inline constexpr SocketHandle kInvalidSocket = -1;
#endif

using SocketClock = std::chrono::steady_clock;

// Starts the host's socket layer once for the process (Windows needs it before any socket call;
// POSIX has nothing to start). Every function here does it itself; code that opens sockets
// through a library (an HTTP client, a probe) calls it first. Thread-safe; the same result each time.
Status EnsureSockets();

// How one call on a socket ended.
enum class IoStatus {
  kOk,
  kWouldBlock,   // nothing to read yet, or no room to write, and the call was not to wait
  kInterrupted,  // a signal ended the wait before anything moved: call again
  kFailed,       // `error` says why; the connection is of no further use
};

struct IoResult {
  IoStatus status = IoStatus::kOk;
  // Bytes moved (0 from a read: the peer has closed its side), or for Poll the entries ready.
  size_t count = 0;
  int error = 0;  // the host's error code when kFailed

  bool ok() const { return status == IoStatus::kOk; }
};

// Whether a read or write may wait for the socket. Windows has no such flag per call, so there a
// kNoWait call only checks first that the socket is ready: keep writes that may not wait small.
enum class SocketWait { kBlock, kNoWait };

IoResult Recv(SocketHandle s, char* buf, size_t size, SocketWait wait);
// A write to a connection the peer has closed fails; it never ends the process.
IoResult Send(SocketHandle s, const char* data, size_t size, SocketWait wait);

enum SocketEvent : unsigned { kSocketReadable = 1, kSocketWritable = 2 };

struct PollEntry {
  SocketHandle sock = kInvalidSocket;  // an entry with kInvalidSocket is skipped
  unsigned events = kSocketReadable;
  // Set by Poll: one of the events, or an error or hang-up that the next read or write reports.
  bool ready = false;
};

// Waits until an entry is ready or `until` passes (time_point::max(): no limit); count is the
// number of entries ready, 0 when the time ran out. A wait never ends before `until` for lack of
// resolution: it is rounded up to the next millisecond.
IoResult Poll(std::span<PollEntry> entries, SocketClock::time_point until);

// Ends both directions; a read or write blocked on another thread returns at once.
void ShutdownSocket(SocketHandle s);
void CloseSocket(SocketHandle s);

// Sends small writes at once instead of gathering them (TCP_NODELAY).
void SetNoDelay(SocketHandle s);
// For a socket about to listen: a restarted service may bind its port again while connections of
// the last run linger (TIME_WAIT), and no other program may bind it while we hold it. POSIX's
// SO_REUSEADDR does both; Windows' SO_REUSEADDR would let another program take the port, so
// there it is SO_EXCLUSIVEADDRUSE.
void SetExclusiveAddressReuse(SocketHandle s);
// Listens with the given backlog, or the host's largest when it is 0.
Status Listen(SocketHandle s, int backlog = 0);

struct SocketAddress {
  std::string ip;  // dotted IPv4 or IPv6 text
  int port = 0;
};

// The addresses of a connected socket; an empty ip and port 0 when the host cannot tell.
SocketAddress PeerAddress(SocketHandle s);
SocketAddress LocalAddress(SocketHandle s);

// The error of the last failed socket call on this thread (errno on POSIX, Winsock's own code on
// Windows), for calls made through a library; Clear sets it to 0 first.
int LastSocketError();
void ClearSocketError();
// The host's text for a socket error code.
std::string SocketErrorText(int code);

// Owns a socket handle and closes it. Movable, not copyable.
class Socket {
 public:
  Socket() = default;
  explicit Socket(SocketHandle h) : h_(h) {}
  ~Socket() { Reset(); }
  Socket(Socket&& o) noexcept : h_(std::exchange(o.h_, kInvalidSocket)) {}
  Socket& operator=(Socket&& o) noexcept {
    if (this != &o) {
      Reset();
      h_ = std::exchange(o.h_, kInvalidSocket);
    }
    return *this;
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  SocketHandle get() const { return h_; }
  bool valid() const { return h_ != kInvalidSocket; }
  SocketHandle release() { return std::exchange(h_, kInvalidSocket); }
  void Reset() {
    if (h_ != kInvalidSocket) CloseSocket(std::exchange(h_, kInvalidSocket));
  }

 private:
  SocketHandle h_ = kInvalidSocket;
};

// A TCP socket listening on 127.0.0.1:port (0: a port the system picks), with
// SetExclusiveAddressReuse. Not inherited by child processes. Error: "listen 127.0.0.1:<port>: ...".
Result<Socket> ListenLoopback(int port, int backlog = 0);
// The next connection on a listening socket, waiting no later than `until`. Not inherited by
// child processes. Error: "accept: ..." (kDeadlineExceeded when the time ran out).
Result<Socket> Accept(SocketHandle listener, SocketClock::time_point until);
// A TCP connection to 127.0.0.1:port. Error: "connect 127.0.0.1:<port>: ...".
Result<Socket> ConnectLoopback(int port);

// Wakes a thread waiting in Poll from another thread: the waiting thread polls Handle() for
// reading beside its sockets, and after it fired calls Drain. POSIX uses a pipe; Windows' poll
// takes only sockets, so there it is a UDP socket on 127.0.0.1 that sends to itself.
// THREAD-SAFETY: Wake from any thread; Drain on the polling thread.
class PollWaker {
 public:
  // When the host refuses the handles, Handle() is kInvalidSocket and Wake does nothing.
  PollWaker();
  ~PollWaker();
  PollWaker(const PollWaker&) = delete;
  PollWaker& operator=(const PollWaker&) = delete;

  SocketHandle Handle() const { return read_; }
  // Never blocks; wakes made while one is pending are folded into it.
  void Wake();
  void Drain();

 private:
  SocketHandle read_ = kInvalidSocket;
  SocketHandle write_ = kInvalidSocket;  // the same socket as read_ on Windows
};

}  // namespace parlevo::platform
