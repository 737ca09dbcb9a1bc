#include "loopback/lobby.hpp"

namespace parlevo::loopback {

using platform::IoStatus;

Lobby::Lobby(const ServerOptions& options, Ready ready) : options_(options), ready_(std::move(ready)) {}

Lobby::~Lobby() {
  Stop();
  Join();
}

void Lobby::Start() { thread_ = std::thread([this] { Run(); }); }

void Lobby::Add(std::shared_ptr<Conn> c) {
  {
    std::lock_guard lock(mu_);
    if (stop_) return;  // dropping the last reference closes it
    inbox_.push_back(std::move(c));
  }
  waker_.Wake();
}

void Lobby::Stop() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  waker_.Wake();
}

void Lobby::Join() {
  if (thread_.joinable()) thread_.join();
}

bool Lobby::Receive(const std::shared_ptr<Conn>& c, SteadyClock::time_point now) {
  const platform::IoResult r = c->strm.FillNow();
  if (r.status == IoStatus::kWouldBlock || r.status == IoStatus::kInterrupted) return true;
  if (!r.ok() || r.count == 0) return false;  // the client went away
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
  std::vector<platform::PollEntry> fds;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (stop_) break;
      for (auto& c : inbox_) waiting.push_back(std::move(c));
      inbox_.clear();
    }
    fds.assign(1, platform::PollEntry{.sock = waker_.Handle(), .events = platform::kSocketReadable});
    auto next = SteadyClock::time_point::max();
    for (const auto& c : waiting) {
      fds.push_back(platform::PollEntry{.sock = c->sock, .events = platform::kSocketReadable});
      next = std::min(next, c->deadline);
    }
    if (platform::Poll(fds, next).status == IoStatus::kFailed) {
      // Nothing sensible is left to wait on; drop what waits rather than spin.
      waiting.clear();
      continue;
    }
    if (fds[0].ready) waker_.Drain();
    const auto now = SteadyClock::now();
    std::vector<std::shared_ptr<Conn>> still;
    still.reserve(waiting.size());
    for (size_t i = 0; i < waiting.size(); ++i) {
      auto& c = waiting[i];
      if (fds[i + 1].ready && !Receive(c, now)) continue;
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
