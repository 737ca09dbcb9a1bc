#include "loopback/connection.hpp"

#include <cstring>

namespace parlevo::loopback {
namespace {

using platform::IoResult;
using platform::IoStatus;
using platform::SocketWait;

// Waits until the socket has the event or the time passes; true when it has it.
bool PollFor(SocketHandle sock, unsigned event, SteadyClock::time_point until) {
  for (;;) {
    platform::PollEntry p{.sock = sock, .events = event};
    IoResult r = platform::Poll({&p, 1}, until);
    if (r.ok()) return r.count > 0;
    if (r.status != IoStatus::kInterrupted) return false;
  }
}

constexpr size_t kReadChunk = 16 * 1024;
// Replies up to this size leave in one send; longer ones in pieces of it.
constexpr size_t kWriteBuffer = 64 * 1024;

}  // namespace

void ConnectionStream::BeginRequest(SteadyClock::time_point start) {
  start_ = start;
  deadline_ = start_ + opts_.header_timeout;
  headers_done_ = false;
  broken_ = false;
}

void ConnectionStream::HeadersDone() {
  headers_done_ = true;
  deadline_ = start_ + opts_.request_timeout;
  body_start_ = SteadyClock::now();
  body_read_ = 0;
}

void ConnectionStream::Compact() {
  if (off_ == 0) return;
  buf_.erase(0, off_);
  scan_ = scan_ > off_ ? scan_ - off_ : 0;
  off_ = 0;
}

IoResult ConnectionStream::FillNow() {
  Compact();
  const size_t old = buf_.size();
  buf_.resize(old + kReadChunk);
  IoResult r = platform::Recv(sock_, buf_.data() + old, kReadChunk, SocketWait::kNoWait);
  buf_.resize(old + (r.ok() ? r.count : 0));
  return r;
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
  SteadyClock::time_point until = std::min(deadline_, SteadyClock::now() + opts_.header_timeout);
  if (headers_done_ && opts_.min_body_rate > 0) {
    // A body may lag the minimum rate only by the grace period: the bytes already read buy time.
    const auto earned = std::chrono::duration_cast<SteadyClock::duration>(
        std::chrono::duration<double>(static_cast<double>(body_read_) / static_cast<double>(opts_.min_body_rate)));
    until = std::min(until, body_start_ + opts_.body_grace + earned);
  }
  return PollFor(sock_, platform::kSocketReadable, until);
}

bool ConnectionStream::is_writable() const {
  return PollFor(sock_, platform::kSocketWritable, SteadyClock::now() + opts_.write_timeout);
}

ssize_t ConnectionStream::read(char* ptr, size_t size) {
  const ssize_t n = readSome(ptr, size);
  if (headers_done_ && n > 0) body_read_ += static_cast<uint64_t>(n);
  return n;
}

ssize_t ConnectionStream::readSome(char* ptr, size_t size) {
  if (HasBuffered()) {
    size_t n = std::min(size, buf_.size() - off_);
    std::memcpy(ptr, buf_.data() + off_, n);
    off_ += n;
    return static_cast<ssize_t>(n);
  }
  // A reply under way ("100 Continue") must reach the client before its body can come.
  if (!out_.empty() && !Flush()) return -1;
  if (!is_readable()) return -1;
  if (size >= kReadChunk) return Recv(ptr, size);
  buf_.clear();
  off_ = scan_ = 0;
  buf_.resize(kReadChunk);
  ssize_t n = Recv(buf_.data(), kReadChunk);
  buf_.resize(static_cast<size_t>(n > 0 ? n : 0));
  if (n <= 0) return n;
  size_t give = std::min(size, buf_.size());
  std::memcpy(ptr, buf_.data(), give);
  off_ = give;
  return static_cast<ssize_t>(give);
}

ssize_t ConnectionStream::write(const char* ptr, size_t size) {
  if (failed_) return -1;
  if (out_.size() + size > kWriteBuffer && !Flush()) return -1;
  out_.append(ptr, size);
  if (out_.size() >= kWriteBuffer && !Flush()) return -1;
  return static_cast<ssize_t>(size);
}

bool ConnectionStream::Flush() {
  size_t sent = 0;
  const auto until = SteadyClock::now() + opts_.write_timeout;
  while (!failed_ && sent < out_.size()) {
    // Tried before waiting: a loopback socket nearly always has room, and the wait costs a call.
    IoResult r = platform::Send(sock_, out_.data() + sent, out_.size() - sent, SocketWait::kNoWait);
    if (r.ok()) {
      sent += r.count;
    } else if (r.status == IoStatus::kWouldBlock) {
      if (!PollFor(sock_, platform::kSocketWritable, until)) failed_ = true;
    } else if (r.status != IoStatus::kInterrupted) {
      failed_ = true;
    }
  }
  // An idle connection keeps no large buffer: a hub may hold many of them.
  if (out_.capacity() > 16 * 1024) std::string().swap(out_);
  else out_.clear();
  return !failed_;
}

// Asked for on every request; the addresses of a connection do not change.
void ConnectionStream::get_remote_ip_and_port(std::string& ip, int& port) const {
  if (remote_port_ < 0) {
    platform::SocketAddress a = platform::PeerAddress(sock_);
    remote_ip_ = std::move(a.ip);
    remote_port_ = a.port;
  }
  ip = remote_ip_;
  port = remote_port_;
}

void ConnectionStream::get_local_ip_and_port(std::string& ip, int& port) const {
  if (local_port_ < 0) {
    platform::SocketAddress a = platform::LocalAddress(sock_);
    local_ip_ = std::move(a.ip);
    local_port_ = a.port;
  }
  ip = local_ip_;
  port = local_port_;
}

ssize_t ConnectionStream::Recv(char* p, size_t n) {
  for (;;) {
    IoResult r = platform::Recv(sock_, p, n, SocketWait::kBlock);
    if (r.ok()) return static_cast<ssize_t>(r.count);
    if (r.status != IoStatus::kInterrupted) return -1;
  }
}

Conn::~Conn() {
  platform::ShutdownSocket(sock);
  platform::CloseSocket(sock);
  if (on_close) on_close();
}

void Conn::Refuse(const char* status_line) {
  std::string reply = std::string(status_line) + "\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
  (void)platform::Send(sock, reply.data(), reply.size(), SocketWait::kNoWait);
}

}  // namespace parlevo::loopback
