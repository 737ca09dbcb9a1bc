/*
 * Runs a child process with its three standard streams on pipes. Start forks, and a fourth,
 * close-on-exec pipe tells the parent whether exec worked. Waiting has two stages: it first
 * watches for the end without reaping, then reaps under a lock and stores the result. Signals are
 * sent under that same lock and only before reaping, so they cannot hit a reused process ID. Input
 * has a lock of its own, so a blocked write does not hold up signals or waiting.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/child.hpp"

extern char** environ;

namespace parlevo::platform {

struct Child::Impl {
  pid_t pid = 0;
  int out_fd = -1, err_fd = -1;
  std::mutex write_mu;
  int in_fd = -1;  // guarded by write_mu
  mutable std::mutex mu;
  bool reaped = false;  // guarded by mu: once set, pid may name another process
  ChildExit exit;       // guarded by mu
};

namespace {

// Closes every descriptor from lowest up. The loop is the fallback where close_range is
// unavailable or refused; it assumes 1024 when the system states no limit.
void CloseFrom(int lowest) {
#ifdef SYS_close_range
  if (::syscall(SYS_close_range, lowest, ~0U, 0) == 0) return;
#endif
  long max = ::sysconf(_SC_OPEN_MAX);
  for (int fd = lowest; fd < (max > 0 ? max : 1024); ++fd) ::close(fd);
}

// End of file and a read error both give 0, so a caller's read loop has a single end condition.
size_t ReadSome(int fd, char* buf, size_t size) {
  for (;;) {
    ssize_t n = ::read(fd, buf, size);
    if (n < 0 && errno == EINTR) continue;
    return n > 0 ? static_cast<size_t>(n) : 0;
  }
}

}  // namespace

Child::Child(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Child::~Child() {
  if (!impl_) return;
  // Kill comes before Wait, which would otherwise block until the child ended by itself. Waiting
  // also reaps it, so no zombie stays behind.
  if (!Exited()) {
    Kill();
    Wait();
  }
  CloseInput();
  for (int fd : {impl_->out_fd, impl_->err_fd})
    if (fd >= 0) ::close(fd);
}

Result<std::unique_ptr<Child>> Child::Start(const ChildOptions& opts) {
  if (opts.argv.empty() || opts.argv[0].empty()) return Fail("process: empty command");
  // A write to a child that just died must fail with EPIPE, not end this process.
  if (::signal(SIGPIPE, SIG_IGN) == SIG_ERR) return Fail("ignore SIGPIPE failed");

  int in[2], out[2], err[2], status[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return Fail(std::string("pipe: ") + std::strerror(errno));
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0 || ::pipe2(status, O_CLOEXEC) != 0)
    return Fail(std::string("pipe: ") + std::strerror(errno));

  // Everything the child needs is built before fork: after it only async-signal-safe calls.
  std::vector<std::string> args = opts.argv;
  std::vector<char*> argv;
  // These pointers refer into args, which must not change or go away before execve.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_strings;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    bool overridden = std::ranges::any_of(opts.env, [&](const std::string& x) {
      auto eq = x.find('=');
      // The comparison includes the '=': an override "PATH=/opt" drops our "PATH=/bin" but keeps
      // "PATHEXT=x". Entries of opts.env without '=' override nothing.
      return eq != std::string::npos && kv.starts_with(std::string_view(x).substr(0, eq + 1));
    });
    if (!overridden) env_strings.emplace_back(kv);
  }
  for (const auto& e : opts.env) env_strings.push_back(e);
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = ::fork();
  if (pid < 0) return Fail(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    // Its own process group: a Ctrl-C meant for us reaches the child only through our orderly
    // stop.
    ::setpgid(0, 0);
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    // Moves the status pipe to descriptor 3, clear of the standard streams, so that everything
    // from 4 up can be closed. dup2 clears close-on-exec, so the flag is set again: a successful
    // exec must close this descriptor.
    int status_fd = ::fcntl(status[1], F_DUPFD_CLOEXEC, 3);
    // Our descriptors (databases, sockets) must not leak into the child.
    if (status_fd >= 3) {
      ::dup2(status_fd, 3);
      ::fcntl(3, F_SETFD, FD_CLOEXEC);
      CloseFrom(4);
    }
    // The signal mask and ignored signals survive exec, so both are reset or the new program would
    // inherit our settings.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    ::execve(argv[0], argv.data(), envp.data());
    int e = errno;
    [[maybe_unused]] ssize_t w = ::write(3, &e, sizeof e);
    ::_exit(127);
  }
  auto impl = std::make_unique<Impl>();
  // The child's pipe ends are closed on this side next. A write end kept here would stop the
  // status read below, and later the output reads, from reaching end of file.
  impl->pid = pid;
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  ::close(status[1]);
  impl->in_fd = in[1];
  impl->out_fd = out[0];
  impl->err_fd = err[0];
  std::unique_ptr<Child> child(new Child(std::move(impl)));
  int exec_errno = 0;
  ssize_t got;
  do got = ::read(status[0], &exec_errno, sizeof exec_errno);
  while (got < 0 && errno == EINTR);
  ::close(status[0]);
  // A successful exec closes the pipe and read returns 0. A full errno means exec failed; the
  // child then exits with 127 and is reaped here.
  if (got == static_cast<ssize_t>(sizeof exec_errno)) {
    child->Wait();
    return Fail("start " + opts.argv[0] + ": " + std::strerror(exec_errno));
  }
  return child;
}

int Child::pid() const { return impl_->pid; }

bool Child::Write(std::string_view data) {
  // Held for the whole of data, so concurrent writes do not mix. A full pipe blocks here with the
  // lock taken.
  std::lock_guard lock(impl_->write_mu);
  while (!data.empty()) {
    if (impl_->in_fd < 0) return false;
    ssize_t n = ::write(impl_->in_fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool Child::CloseInput() {
  // Does not wait for the lock: a writer stuck on a full pipe may hold it for long. False tells
  // the caller that the input is still open.
  std::unique_lock lock(impl_->write_mu, std::try_to_lock);
  if (!lock) return false;
  if (impl_->in_fd >= 0) ::close(impl_->in_fd);
  impl_->in_fd = -1;
  return true;
}

size_t Child::ReadOutput(char* buf, size_t size) { return ReadSome(impl_->out_fd, buf, size); }
size_t Child::ReadErrors(char* buf, size_t size) { return ReadSome(impl_->err_fd, buf, size); }

ChildExit Child::Wait() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->reaped) return impl_->exit;
  }
  // Wait for the end without reaping, so that Terminate never signals a reused process ID.
  siginfo_t info{};
  // mu is not held during this wait, so Terminate and Kill can still get through.
  while (::waitid(P_PID, static_cast<id_t>(impl_->pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  std::lock_guard lock(impl_->mu);
  // Two waiters can both get here; the first reaps and the second returns the stored result. The
  // child has already ended, so waitpid does not hold the lock for long.
  if (!impl_->reaped) {
    int wstatus = 0;
    while (::waitpid(impl_->pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    impl_->reaped = true;
    // Death by SIGKILL is stored as {-1, 9}, a normal exit with code 3 as {3, 0}.
    if (WIFSIGNALED(wstatus)) impl_->exit = ChildExit{-1, WTERMSIG(wstatus)};
    else impl_->exit = ChildExit{WEXITSTATUS(wstatus), 0};
  }
  return impl_->exit;
}

bool Child::WaitFor(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    {
      std::lock_guard lock(impl_->mu);
      if (impl_->reaped) return true;
    }
    siginfo_t info{};
    // With WNOHANG, waitid also returns 0 when nothing has ended; si_pid then stays 0. The child
    // is not reaped, so Wait must still collect its exit.
    if (::waitid(P_PID, static_cast<id_t>(impl_->pid), &info, WEXITED | WNOWAIT | WNOHANG) == 0 && info.si_pid != 0)
      return true;
    // Tested after the probe, so a limit of zero still checks once.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// The pipes are close-on-exec, so nothing else can hold them: their end comes with the child's.
void Child::AbandonOutput() {}

// Tells whether the child was reaped, not whether it has ended: it stays false until Wait has run.
bool Child::Exited() const {
  std::lock_guard lock(impl_->mu);
  return impl_->reaped;
}

void Child::Terminate() {
  // Holding mu across the check and the kill keeps Wait from reaping in between.
  std::lock_guard lock(impl_->mu);
  if (!impl_->reaped) ::kill(impl_->pid, SIGTERM);
}

void Child::Kill() {
  std::lock_guard lock(impl_->mu);
  if (!impl_->reaped) ::kill(impl_->pid, SIGKILL);
}

}  // namespace parlevo::platform
