// One accepted connection of the loopback server: its socket, the bytes read from it ahead of the
// HTTP engine, and the time limits of the request being read. Internal to the server.
#pragma once

#include <httplib.h>

#include <chrono>
#include <string>
#include <type_traits>

#include "loopback/server.hpp"
#include "platform/socket.hpp"

namespace parlevo::loopback {

using SteadyClock = std::chrono::steady_clock;
using platform::SocketHandle;

// The engine takes our sockets as its own: the two must be one type on every host.
static_assert(std::is_same_v<socket_t, SocketHandle>);

// The connection as the HTTP engine reads and writes it: buffered reads (the engine reads request
// lines a byte at a time), a per-read timeout, and a deadline for the request as a whole that
// moves from "headers" to "whole request" once the headers are in.
// THREAD-SAFETY: used by one thread at a time (the lobby's, then a worker's).
class ConnectionStream final : public httplib::Stream {
 public:
  enum class Header { kIncomplete, kComplete, kTooLarge };
  // A header block larger than this is refused; the engine's own limit is 8 KiB per line.
  static constexpr size_t kMaxHeaderBytes = 64 * 1024;

  ConnectionStream(SocketHandle sock, const ServerOptions& o) : sock_(sock), opts_(o) {}

  // A new request whose first byte arrived at `start` is about to be read.
  void BeginRequest(SteadyClock::time_point start);
  // The engine has read the request line and headers and is about to run the handler.
  void HeadersDone();
  // The request body could not be read in full: the connection is out of step.
  void MarkBroken() { broken_ = true; }
  // After a request: true when the next one may be read from the same connection, which needs
  // the headers to have been understood and the body consumed.
  bool Reusable() const { return headers_done_ && !broken_; }

  bool HasBuffered() const { return off_ < buf_.size(); }
  // Sends what the engine wrote and is still held; false when the connection failed.
  bool Flush();
  // Reads what the socket holds without waiting and keeps it: a count of 0 is the end of the
  // stream; kWouldBlock when there is nothing yet.
  platform::IoResult FillNow();
  // Whether the buffered bytes hold a request's whole header block (up to the empty line).
  Header ScanHeader();

  bool is_readable() const override;
  bool is_writable() const override;
  ssize_t read(char* ptr, size_t size) override;
  ssize_t write(const char* ptr, size_t size) override;
  void get_remote_ip_and_port(std::string& ip, int& port) const override;
  void get_local_ip_and_port(std::string& ip, int& port) const override;
  socket_t socket() const override { return sock_; }

 private:
  ssize_t readSome(char* ptr, size_t size);
  // Waits for the socket: the count read, 0 at the end of the stream, -1 on failure.
  ssize_t Recv(char* p, size_t n);
  void Compact();

  const SocketHandle sock_;
  const ServerOptions& opts_;
  mutable std::string remote_ip_, local_ip_;
  mutable int remote_port_ = -1, local_port_ = -1;
  // What the engine wrote, sent as one segment once the reply is complete: written as it comes,
  // a reply's headers and body went out apart and woke the reader twice.
  std::string out_;
  bool failed_ = false;  // a send failed; what follows is dropped
  std::string buf_;   // bytes read and not yet given to the engine start at off_
  size_t off_ = 0;
  size_t scan_ = 0;   // the header search resumes here
  SteadyClock::time_point start_{}, deadline_{};
  SteadyClock::time_point body_start_{};  // when the headers were done
  uint64_t body_read_ = 0;                // bytes handed to the engine since then
  bool headers_done_ = false;
  bool broken_ = false;
};

// A connection and where it stands between requests.
struct Conn {
  Conn(SocketHandle s, const ServerOptions& o, SteadyClock::time_point accepted)
      : sock(s), strm(s, o), request_start(accepted) {}
  ~Conn();
  std::function<void()> on_close;  // runs once the socket is closed
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Answers with a bare status line that closes the connection; best effort, never waits.
  void Refuse(const char* status_line);

  const SocketHandle sock;
  ConnectionStream strm;
  SteadyClock::time_point request_start;  // accept time for the first request, else its first byte
  SteadyClock::time_point deadline{};     // when the lobby gives up waiting
  bool receiving = false;                 // bytes of the next request have arrived
  size_t served = 0;                      // requests answered on this connection
  bool follows_quickly = true;            // the last request came within spin_for_next of the reply before
};

}  // namespace parlevo::loopback
