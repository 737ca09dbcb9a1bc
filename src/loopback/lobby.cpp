#include "loopback/lobby.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace parlevo::loopback {

Lobby::Lobby(const ServerOptions& options, Ready ready) : options_(options), ready_(std::move(ready)) {
  if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
}

Lobby::~Lobby() {
  Stop();
  Join();
  for (int fd : wake_)
    if (fd >= 0) close(fd);
}

void Lobby::Start() { thread_ = std::thread([this] { Run(); }); }

void Lobby::Add(std::shared_ptr<Conn> c) {
  {
    std::lock_guard lock(mu_);
    if (stop_) return;  // dropping the last reference closes it
    inbox_.push_back(std::move(c));
  }
  Wake();
}

void Lobby::Stop() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  Wake();
}

void Lobby::Join() {
  if (thread_.joinable()) thread_.join();
}

void Lobby::Wake() {
  if (wake_[1] < 0) return;
  char b = 1;
  (void)!::write(wake_[1], &b, 1);  // a full pipe already wakes the thread
}

bool Lobby::Receive(const std::shared_ptr<Conn>& c, SteadyClock::time_point now) {
  ssize_t n = c->strm.FillNow();
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
  if (n <= 0) return false;  // the client went away
  if (!c->receiving) {
    c->receiving = true;
    // The first request's header limit runs from the accept, which set the deadline already.
    if (c->served > 0) {
      c->request_start = now;
      c->deadline = now + options_.header_timeout;
    }
  }
  switch (c->strm.ScanHeader()) {
    case ConnectionStream::Header::kComplete:
      ready_(c);
      return false;
    case ConnectionStream::Header::kTooLarge:
      c->Refuse("HTTP/1.1 431 Request Header Fields Too Large");
      return false;
    case ConnectionStream::Header::kIncomplete:
      return true;
  }
  return true;
}

void Lobby::Run() {
  std::vector<std::shared_ptr<Conn>> waiting;
  std::vector<pollfd> fds;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (stop_) break;
      for (auto& c : inbox_) waiting.push_back(std::move(c));
      inbox_.clear();
    }
    fds.assign(1, pollfd{.fd = wake_[0], .events = POLLIN, .revents = 0});
    auto next = SteadyClock::time_point::max();
    for (const auto& c : waiting) {
      fds.push_back(pollfd{.fd = c->sock, .events = POLLIN, .revents = 0});
      next = std::min(next, c->deadline);
    }
    const int timeout = next == SteadyClock::time_point::max() ? -1 : MillisUntil(next);
    if (poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
      // Nothing sensible is left to wait on; drop what waits rather than spin.
      waiting.clear();
      continue;
    }
    if (fds[0].revents != 0) {
      char drain[64];
      while (::read(wake_[0], drain, sizeof(drain)) > 0) {
      }
    }
    const auto now = SteadyClock::now();
    std::vector<std::shared_ptr<Conn>> still;
    still.reserve(waiting.size());
    for (size_t i = 0; i < waiting.size(); ++i) {
      auto& c = waiting[i];
      if (fds[i + 1].revents != 0 && !Receive(c, now)) continue;
      if (now >= c->deadline) {
        // A silent connection is just closed; one that began a request is told why.
        if (c->receiving) c->Refuse("HTTP/1.1 408 Request Timeout");
        continue;
      }
      still.push_back(std::move(c));
    }
    waiting.swap(still);
  }
  std::lock_guard lock(mu_);
  inbox_.clear();
}

}  // namespace parlevo::loopback
