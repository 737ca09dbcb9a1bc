#include "loopback/connection.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace parlevo::loopback {
namespace {

// Waits until fd has the events or the time passes; true when it has them.
bool PollFor(int fd, short events, SteadyClock::time_point until) {
  for (;;) {
    pollfd p{.fd = fd, .events = events, .revents = 0};
    int n = poll(&p, 1, MillisUntil(until));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return false;
  }
}

std::string AddressText(const sockaddr_storage& ss, int* port) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, buf, sizeof(buf));
    *port = ntohs(a->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof(buf));
    *port = ntohs(a->sin6_port);
  }
  return buf;
}

constexpr size_t kReadChunk = 16 * 1024;

}  // namespace

int MillisUntil(SteadyClock::time_point t) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(t - SteadyClock::now()).count();
  if (us <= 0) return 0;
  int64_t ms = (us + 999) / 1000;
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

void ConnectionStream::BeginRequest(SteadyClock::time_point start) {
  start_ = start;
  deadline_ = start_ + opts_.header_timeout;
  headers_done_ = false;
  broken_ = false;
}

void ConnectionStream::HeadersDone() {
  headers_done_ = true;
  deadline_ = start_ + opts_.request_timeout;
}

void ConnectionStream::Compact() {
  if (off_ == 0) return;
  buf_.erase(0, off_);
  scan_ = scan_ > off_ ? scan_ - off_ : 0;
  off_ = 0;
}

ssize_t ConnectionStream::FillNow() {
  Compact();
  const size_t old = buf_.size();
  buf_.resize(old + kReadChunk);
  ssize_t n = Recv(buf_.data() + old, kReadChunk, MSG_DONTWAIT);
  buf_.resize(old + static_cast<size_t>(n > 0 ? n : 0));
  return n;
}

ConnectionStream::Header ConnectionStream::ScanHeader() {
  if (scan_ < off_) scan_ = off_;
  // The block ends at the first empty line: "\n\n" or "\n\r\n".
  for (size_t i = scan_; i < buf_.size(); ++i) {
    if (buf_[i] != '\n') continue;
    if (i + 1 < buf_.size() && buf_[i + 1] == '\n') return Header::kComplete;
    if (i + 2 < buf_.size() && buf_[i + 1] == '\r' && buf_[i + 2] == '\n') return Header::kComplete;
    if (i + 2 >= buf_.size()) {
      scan_ = i;  // too few bytes after this line end to decide yet
      return buf_.size() - off_ > kMaxHeaderBytes ? Header::kTooLarge : Header::kIncomplete;
    }
  }
  scan_ = buf_.size();
  return buf_.size() - off_ > kMaxHeaderBytes ? Header::kTooLarge : Header::kIncomplete;
}

bool ConnectionStream::is_readable() const {
  if (HasBuffered()) return true;
  return PollFor(sock_, POLLIN, std::min(deadline_, SteadyClock::now() + opts_.header_timeout));
}

bool ConnectionStream::is_writable() const {
  return PollFor(sock_, POLLOUT, SteadyClock::now() + opts_.write_timeout);
}

ssize_t ConnectionStream::read(char* ptr, size_t size) {
  if (HasBuffered()) {
    size_t n = std::min(size, buf_.size() - off_);
    std::memcpy(ptr, buf_.data() + off_, n);
    off_ += n;
    return static_cast<ssize_t>(n);
  }
  if (!is_readable()) return -1;
  if (size >= kReadChunk) return Recv(ptr, size, 0);
  buf_.clear();
  off_ = scan_ = 0;
  buf_.resize(kReadChunk);
  ssize_t n = Recv(buf_.data(), kReadChunk, 0);
  buf_.resize(static_cast<size_t>(n > 0 ? n : 0));
  if (n <= 0) return n;
  size_t give = std::min(size, buf_.size());
  std::memcpy(ptr, buf_.data(), give);
  off_ = give;
  return static_cast<ssize_t>(give);
}

ssize_t ConnectionStream::write(const char* ptr, size_t size) {
  if (!is_writable()) return -1;
  for (;;) {
    ssize_t n = send(sock_, ptr, size, MSG_NOSIGNAL);
    if (n >= 0 || errno != EINTR) return n;
  }
}

// Asked for on every request; the addresses of a connection do not change.
void ConnectionStream::get_remote_ip_and_port(std::string& ip, int& port) const {
  if (remote_port_ < 0) remote_ip_ = Address(getpeername, &remote_port_);
  ip = remote_ip_;
  port = remote_port_;
}

void ConnectionStream::get_local_ip_and_port(std::string& ip, int& port) const {
  if (local_port_ < 0) local_ip_ = Address(getsockname, &local_port_);
  ip = local_ip_;
  port = local_port_;
}

ssize_t ConnectionStream::Recv(char* p, size_t n, int flags) {
  for (;;) {
    ssize_t r = recv(sock_, p, n, flags);
    if (r >= 0 || errno != EINTR) return r;
  }
}

std::string ConnectionStream::Address(int (*query)(int, sockaddr*, socklen_t*), int* port) const {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  *port = 0;
  if (query(sock_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return AddressText(ss, port);
}

Conn::~Conn() {
  shutdown(sock, SHUT_RDWR);
  close(sock);
}

void Conn::Refuse(const char* status_line) {
  std::string reply = std::string(status_line) + "\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
  (void)!send(sock, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

}  // namespace parlevo::loopback
