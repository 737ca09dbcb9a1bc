// Programs started without a console window; output read by two threads, the wait bounded by
// the context (checked every 50 ms, as a process handle cannot join a stop token).
#ifdef _WIN32
#include <windows.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/process.hpp"
#include "platform/win32/piped_startup.hpp"
#include "platform/win32/wide.hpp"

namespace parlevo::platform {
namespace {

using win32::QuoteArg;

std::wstring CommandLine(const std::vector<std::string>& argv) {
  std::wstring cmd;
  for (const std::string& a : argv) {
    if (!cmd.empty()) cmd.push_back(L' ');
    cmd += QuoteArg(win32::Widen(a));
  }
  return cmd;
}

struct Handle {
  HANDLE h = nullptr;
  ~Handle() { Reset(); }
  void Reset() {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
    h = nullptr;
  }
};

// The two output readers; `abandoned` tells them to stop at their next read.
struct Readers {
  std::mutex mu;
  std::condition_variable cv;
  int done = 0;  // guarded by mu
  std::atomic<bool> abandoned{false};
};

void Drain(HANDLE h, std::string* out, size_t max, Readers* readers) {
  char buf[8192];
  DWORD n = 0;
  while (!readers->abandoned && ::ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) {
    size_t room = max > out->size() ? max - out->size() : 0;
    out->append(buf, std::min<size_t>(room, n));
  }
  {
    std::lock_guard lock(readers->mu);
    ++readers->done;
  }
  readers->cv.notify_all();
}

// The output normally ends with the program. Something that inherited the pipes may hold them
// open after it: Wine's console host, which the parent starts for a program without a window and
// which inherits every inheritable handle, outlives a killed program. The readers then give up
// after a grace, their blocked reads cancelled until they have.
void JoinReaders(Readers& readers, HANDLE out, HANDLE err, std::thread& a, std::thread& b) {
  using namespace std::chrono_literals;
  std::unique_lock lock(readers.mu);
  if (!readers.cv.wait_for(lock, 2s, [&] { return readers.done == 2; })) {
    readers.abandoned = true;
    while (readers.done < 2) {
      lock.unlock();
      ::CancelIoEx(out, nullptr);
      ::CancelIoEx(err, nullptr);
      lock.lock();
      readers.cv.wait_for(lock, 100ms, [&] { return readers.done == 2; });
    }
  }
  lock.unlock();
  a.join();
  b.join();
}

}  // namespace

Result<ProcessResult> RunProcess(const Context& ctx, const std::vector<std::string>& argv, const ProcessOptions& opts) {
  if (argv.empty() || argv[0].empty()) return Fail("process: empty command");
  RETURN_IF_ERROR(ctx.Err());
  SECURITY_ATTRIBUTES sa{.nLength = sizeof sa, .bInheritHandle = TRUE};
  Handle out_r, out_w, err_r, err_w, in_r, in_w;
  if (!::CreatePipe(&out_r.h, &out_w.h, &sa, 0) || !::CreatePipe(&err_r.h, &err_w.h, &sa, 0) ||
      !::CreatePipe(&in_r.h, &in_w.h, &sa, 0))
    return Fail(win32::LastError());
  ::SetHandleInformation(out_r.h, HANDLE_FLAG_INHERIT, 0);
  ::SetHandleInformation(err_r.h, HANDLE_FLAG_INHERIT, 0);
  ::SetHandleInformation(in_w.h, HANDLE_FLAG_INHERIT, 0);

  // Only these three pipe ends are inherited (see PipedStartup).
  win32::PipedStartup startup(in_r.h, out_w.h, err_w.h);
  PROCESS_INFORMATION pi{};
  std::wstring cmd = CommandLine(argv);
  std::wstring dir = win32::Widen(opts.dir);
  DWORD flags = CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | startup.flags();
  BOOL started = ::CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, flags, nullptr,
                                  dir.empty() ? nullptr : dir.c_str(), startup.info(), &pi);
  DWORD start_err = started ? 0 : ::GetLastError();
  if (!started) return Fail(Wrap(win32::ErrorFromCode(start_err), "exec " + argv[0]));
  Handle process{pi.hProcess}, thread{pi.hThread};
  in_r.Reset();
  out_w.Reset();
  err_w.Reset();

  ProcessResult result;
  Readers readers;
  std::thread out_reader(Drain, out_r.h, &result.out, opts.max_output, &readers);
  std::thread err_reader(Drain, err_r.h, &result.err, opts.max_output, &readers);
  if (opts.input) {
    DWORD written = 0;
    ::WriteFile(in_w.h, opts.input->data(), static_cast<DWORD>(opts.input->size()), &written, nullptr);
  }
  in_w.Reset();

  bool killed = false;
  while (::WaitForSingleObject(process.h, 50) == WAIT_TIMEOUT) {
    if (ctx.Done()) {
      ::TerminateProcess(process.h, 1);
      killed = true;
      break;
    }
  }
  ::WaitForSingleObject(process.h, INFINITE);
  JoinReaders(readers, out_r.h, err_r.h, out_reader, err_reader);
  if (killed) {
    Status err = ctx.Err();
    return Fail(Wrap(err ? Error(kCanceled) : err.error(), argv[0]));
  }
  DWORD code = 0;
  ::GetExitCodeProcess(process.h, &code);
  result.exit_code = static_cast<int>(code);
  return result;
}

Status StartProcess(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0].empty()) return Fail("process: empty command");
  STARTUPINFOW si{.cb = sizeof si};
  si.dwFlags = STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
  PROCESS_INFORMATION pi{};
  std::wstring cmd = CommandLine(argv);
  // It outlives us even when we run in a job that ends its processes with it; a job that allows
  // no breakaway refuses the flag, and then it is started inside.
  const DWORD flags = CREATE_NO_WINDOW | DETACHED_PROCESS;
  if (!::CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, flags | CREATE_BREAKAWAY_FROM_JOB, nullptr,
                        nullptr, &si, &pi) &&
      !::CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, flags, nullptr, nullptr, &si, &pi))
    return Fail(Wrap(win32::LastError(), "exec " + argv[0]));
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return Ok();
}

int CurrentProcessID() { return static_cast<int>(::GetCurrentProcessId()); }

bool WaitProcessExit(int pid, std::chrono::milliseconds limit) {
  HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (h == nullptr) return ::GetLastError() == ERROR_INVALID_PARAMETER;  // no such process
  DWORD ms = limit.count() <= 0 ? 0 : limit.count() >= INFINITE ? INFINITE - 1 : static_cast<DWORD>(limit.count());
  bool ended = ::WaitForSingleObject(h, ms) == WAIT_OBJECT_0;
  ::CloseHandle(h);
  return ended;
}

}  // namespace parlevo::platform
#endif  // _WIN32
