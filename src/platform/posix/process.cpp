/*
 * Starts other programs through posix_spawn and watches processes end. RunProcess feeds and drains
 * the child's pipes in one poll loop, then reaps it and returns its output with its exit code or
 * signal. StartProcess leaves the program on its own and has a thread reap it. Both start the
 * child with clean signal settings and look the program up in PATH.
 */
#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/errors.hpp"

extern char** environ;

namespace parlevo::platform {
namespace {

// Sole owner of a descriptor, with -1 for none. Moving hands it over, so it is closed once.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
  Fd& operator=(Fd&& o) noexcept {
    Reset();
    fd = o.fd;
    o.fd = -1;
    return *this;
  }
  ~Fd() { Reset(); }
  void Reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

Status MakePipe(Fd& r, Fd& w) {
  int fds[2];
  // Close-on-exec keeps these ends out of other children, where a stray write end would hold back
  // end of file. The copies dup2 makes for 0, 1 and 2 do not inherit the flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(std::string("process: pipe: ") + std::strerror(errno));
  r = Fd(fds[0]);
  w = Fd(fds[1]);
  return Ok();
}

// Takes the error number as an argument because posix_spawnp returns it instead of setting errno.
Error SpawnError(int err, const std::string& prog) {
  if (err == ENOENT) return Error(ErrNotFound, "exec " + prog + ": " + std::string(ErrNotFound.text));
  if (err == EACCES || err == EPERM) return Error(ErrAccessDenied, "exec " + prog + ": " + std::string(ErrAccessDenied.text));
  return Error("exec " + prog + ": " + std::strerror(err));
}

// Spawn attributes shared by both ways of starting: default signal dispositions and an empty
// mask, whatever this process has set up for itself.
struct SpawnAttr {
  posix_spawnattr_t attr;
  explicit SpawnAttr(bool new_session) {
    posix_spawnattr_init(&attr);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    // A session of its own detaches the child from this process's terminal.
    if (new_session) flags |= POSIX_SPAWN_SETSID;
    posix_spawnattr_setflags(&attr, flags);
  }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
};

struct FileActions {
  posix_spawn_file_actions_t fa;
  FileActions() { posix_spawn_file_actions_init(&fa); }
  ~FileActions() { posix_spawn_file_actions_destroy(&fa); }
};

// The pointers lead into argv's strings, so argv must outlive the result. The closing null marks
// the end of the list for exec.
std::vector<char*> Argv(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  out.reserve(argv.size() + 1);
  for (const std::string& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

ProcessResult Decode(int status) {
  ProcessResult r;
  if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  else if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  return r;
}

}  // namespace

// A non-zero exit code is still a successful call; errors stand for a command that could not be
// started or was cut off by ctx.
Result<ProcessResult> RunProcess(const Context& ctx, const std::vector<std::string>& argv, const ProcessOptions& opts) {
  if (argv.empty() || argv[0].empty()) return Fail("process: empty command");
  RETURN_IF_ERROR(ctx.Err());

  Fd in_r, in_w, out_r, out_w, err_r, err_w, wake_r, wake_w;
  RETURN_IF_ERROR(MakePipe(out_r, out_w));
  RETURN_IF_ERROR(MakePipe(err_r, err_w));
  RETURN_IF_ERROR(MakePipe(wake_r, wake_w));
  if (opts.input) RETURN_IF_ERROR(MakePipe(in_r, in_w));

  FileActions fa;
  // Without input the child reads /dev/null and meets end of file at once.
  if (opts.input) posix_spawn_file_actions_adddup2(&fa.fa, in_r.fd, 0);
  else posix_spawn_file_actions_addopen(&fa.fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa.fa, out_w.fd, 1);
  posix_spawn_file_actions_adddup2(&fa.fa, err_w.fd, 2);
  if (!opts.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa.fa, opts.dir.c_str());
  SpawnAttr attr(false);

  std::vector<char*> args = Argv(argv);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, args[0], &fa.fa, &attr.attr, args.data(), environ);
  if (rc != 0) return Fail(SpawnError(rc, argv[0]));
  // The parent must drop its copies of the child's ends. While it held a write end itself, reading
  // the output would never reach end of file.
  in_r.Reset();
  out_w.Reset();
  err_w.Reset();

  // Cancellation wakes the poll below through the pipe; a deadline is its timeout.
  std::stop_callback on_cancel(ctx.token(), [fd = wake_w.fd] {
    char b = 1;
    [[maybe_unused]] ssize_t n = ::write(fd, &b, 1);
  });

  if (opts.input) {
    // Input is fed from the same poll loop, so a child that writes before it reads cannot
    // block us both.
    ::fcntl(in_w.fd, F_SETFL, ::fcntl(in_w.fd, F_GETFL) | O_NONBLOCK);
  }

  ProcessResult result;
  std::string* sinks[2] = {&result.out, &result.err};
  Fd* streams[2] = {&out_r, &err_r};
  size_t in_off = 0;
  bool killed = false;
  char buf[8192];
  for (;;) {
    pollfd p[4];
    int n = 0;
    // Slots are packed anew each round, and -1 marks a stream that is not polled. With output
    // closed but errors and input open, errors get slot 0, the wake pipe 1 and input 2.
    int idx_stream[2] = {-1, -1}, idx_wake = -1, idx_in = -1;
    for (int i = 0; i < 2; ++i)
      if (streams[i]->fd >= 0) {
        idx_stream[i] = n;
        p[n++] = {.fd = streams[i]->fd, .events = POLLIN, .revents = 0};
      }
    // Both outputs being closed ends the loop, even if the child is still running; waitpid below
    // waits for the rest.
    if (idx_stream[0] < 0 && idx_stream[1] < 0) break;
    idx_wake = n;
    p[n++] = {.fd = wake_r.fd, .events = POLLIN, .revents = 0};
    if (in_w.fd >= 0) {
      idx_in = n;
      p[n++] = {.fd = in_w.fd, .events = POLLOUT, .revents = 0};
    }
    int timeout = -1;
    if (ctx.deadline()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*ctx.deadline() - std::chrono::steady_clock::now());
      // Rounding down would turn 0.4 ms into 0 and spin until the deadline, hence the added 1. The
      // cap keeps the value within an int.
      timeout = left.count() < 0 ? 0 : static_cast<int>(std::min<int64_t>(left.count() + 1, 1 << 30));
    }
    int rc2 = ::poll(p, static_cast<nfds_t>(n), timeout);
    if (rc2 < 0 && errno != EINTR) break;
    if (ctx.Done() || (p[idx_wake].revents & POLLIN)) {
      // Stop reading too: a grandchild may keep the pipes open long after.
      ::kill(pid, SIGKILL);
      killed = true;
      break;
    }
    if (rc2 <= 0) continue;
    if (idx_in >= 0 && (p[idx_in].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t w = ::write(in_w.fd, opts.input->data() + in_off, opts.input->size() - in_off);
      if (w > 0) in_off += static_cast<size_t>(w);
      // Closing the pipe tells the child that its input is over. Empty input gets there on the
      // first round in which the pipe is writable.
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || in_off >= opts.input->size()) in_w.Reset();
    }
    for (int i = 0; i < 2; ++i) {
      if (idx_stream[i] < 0 || !(p[idx_stream[i]].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t r = ::read(streams[i]->fd, buf, sizeof buf);
      if (r > 0) {
        // Output past the limit is read but dropped, so the child does not stall on a full pipe.
        // With a limit of 10 and 8 bytes held, a read of 5 adds 2.
        size_t room = opts.max_output > sinks[i]->size() ? opts.max_output - sinks[i]->size() : 0;
        sinks[i]->append(buf, std::min(room, static_cast<size_t>(r)));
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        streams[i]->Reset();
      }
    }
  }
  // A child still waiting for the end of its input would not exit, and waitpid would hang.
  in_w.Reset();

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (killed) {
    // The context's own error is preferred; kCanceled stands in when it reports none.
    Status err = ctx.Err();
    return Fail(Wrap(err ? Error(kCanceled) : err.error(), argv[0]));
  }
  ProcessResult decoded = Decode(status);
  // Copied one by one, so the output gathered in result is kept.
  result.exit_code = decoded.exit_code;
  result.signal = decoded.signal;
  return result;
}

// Ok means the program was started and says nothing of how it ended.
Status StartProcess(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0].empty()) return Fail("process: empty command");
  FileActions fa;
  posix_spawn_file_actions_addopen(&fa.fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa.fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa.fa, 2, "/dev/null", O_WRONLY, 0);
  SpawnAttr attr(true);
  std::vector<char*> args = Argv(argv);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, args[0], &fa.fa, &attr.attr, args.data(), environ);
  if (rc != 0) return Fail(SpawnError(rc, argv[0]));
  // Nobody waits for the program's result, but it must not stay a zombie.
  std::thread([pid] {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return Ok();
}

int CurrentProcessID() { return static_cast<int>(::getpid()); }

// Signal 0 sends nothing and just tests whether the process exists; EPERM means it does but
// belongs to another user. Existence is tested before the time, so a limit of 0 still checks once.
bool WaitProcessExit(int pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // A process that is not our child cannot be waited for: ask whether it still exists.
  while (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM) {
    // With a limit of 120 ms the checks fall at about 0, 50, 100 and 150 ms, so false may come up
    // to one pause late.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

}  // namespace parlevo::platform
