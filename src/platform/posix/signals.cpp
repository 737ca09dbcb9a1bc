// Self-pipe: the handler writes the signal number to a pipe, a thread reads it and cancels.
// The handler itself does nothing but write(2), which is async-signal-safe.
#include "platform/signals.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace parlevo::platform {
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
// The pipe end OnSignal writes to, or -1 while nobody listens. It also serves as the lock that
// admits one SignalContext at a time.
std::atomic<int> g_write_fd{-1};

void OnSignal(int sig) {
  // write may change errno, and the interrupted code may be about to read it.
  int saved = errno;
  int fd = g_write_fd.load();
  if (fd >= 0) {
    unsigned char b = static_cast<unsigned char>(sig);
    [[maybe_unused]] ssize_t n = ::write(fd, &b, 1);
  }
  errno = saved;
}

}  // namespace

SignalContext::SignalContext(const Context& parent) : source_(parent) {}

struct SignalContext::Impl {
  int read_fd = -1;
  int write_fd = -1;
  struct sigaction previous[std::size(kSignals)] = {};
  std::thread reader;
};

Result<std::unique_ptr<SignalContext>> SignalContext::Listen(const Context& parent) {
  std::unique_ptr<SignalContext> sc(new SignalContext(parent));
  auto impl = std::make_unique<Impl>();
  int fds[2];
  // Non-blocking, so a full pipe makes the handler drop a byte instead of hanging inside a signal.
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return Fail(std::string("signals: pipe: ") + std::strerror(errno));
  impl->read_fd = fds[0];
  impl->write_fd = fds[1];
  int expected = -1;
  // Claimed before the handlers are installed, so a second listener fails without having touched
  // them. impl_ is still null then, and the destructor does nothing.
  if (!g_write_fd.compare_exchange_strong(expected, impl->write_fd)) {
    ::close(fds[0]);
    ::close(fds[1]);
    return Fail("signals: another SignalContext is listening");
  }
  struct sigaction sa = {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &sa, &impl->previous[i]);

  // A raw pointer is enough, since the destructor joins the thread before the object goes away.
  SignalContext* self = sc.get();
  int rfd = impl->read_fd;
  impl->reader = std::thread([self, rfd] {
    for (;;) {
      pollfd p{.fd = rfd, .events = POLLIN, .revents = 0};
      if (::poll(&p, 1, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      unsigned char b = 0;
      ssize_t n = ::read(rfd, &b, 1);
      if (n == 0) return;  // write end closed: the SignalContext is going away
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return;
      }
      if (b == 0) return;  // the destructor's wake-up
      int none = 0;
      // Only the first signal is recorded: after SIGINT and then SIGTERM, signal_ still holds
      // SIGINT.
      self->signal_.compare_exchange_strong(none, b);
      self->source_.Cancel();
    }
  });
  sc->impl_ = std::move(impl);
  return sc;
}

// Order matters: the old handlers return first, then the descriptor is withdrawn from OnSignal,
// then the reader is woken and joined. The pipe is closed last, because the reader polls it until
// it ends.
SignalContext::~SignalContext() {
  if (!impl_) return;
  for (size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &impl_->previous[i], nullptr);
  g_write_fd.store(-1);
  unsigned char zero = 0;
  // No signal has the number 0, so the reader can tell this byte from a real one.
  [[maybe_unused]] ssize_t n = ::write(impl_->write_fd, &zero, 1);
  if (impl_->reader.joinable()) impl_->reader.join();
  ::close(impl_->read_fd);
  ::close(impl_->write_fd);
}

}  // namespace parlevo::platform
