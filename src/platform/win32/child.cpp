// The child runs in a job object that ends it when our last handle to the job closes, which
// happens however this process ends. Its standard streams are anonymous pipes, and only those
// three handles are passed down.
#ifdef _WIN32
#include <windows.h>

#include <atomic>
#include <cwctype>
#include <mutex>

#include "platform/child.hpp"
#include "platform/win32/piped_startup.hpp"
#include "platform/win32/wide.hpp"

namespace parlevo::platform {

struct Child::Impl {
  HANDLE process = nullptr, job = nullptr;
  DWORD pid = 0;
  HANDLE out = nullptr, err = nullptr;
  std::mutex write_mu;
  HANDLE in = nullptr;  // guarded by write_mu
  mutable std::mutex mu;
  std::atomic<bool> abandoned{false};
  bool ended = false;  // guarded by mu
  ChildExit exit;      // guarded by mu

  ~Impl() {
    for (HANDLE h : {in, out, err, process, job})
      if (h != nullptr) ::CloseHandle(h);
  }
};

namespace {

// The environment block: ours, with the given entries added or replaced (names match without
// regard to case, as Windows reads them).
std::wstring EnvironmentBlock(const std::vector<std::string>& extra) {
  std::vector<std::wstring> entries;
  std::vector<std::wstring> added;
  for (const auto& e : extra) added.push_back(win32::Widen(e));
  auto name_of = [](const std::wstring& kv) {
    size_t eq = kv.find(L'=', 1);  // entries such as "=C:=C:\x" begin with '='
    std::wstring n = kv.substr(0, eq);
    for (auto& c : n) c = static_cast<wchar_t>(std::towupper(c));
    return n;
  };
  if (wchar_t* block = ::GetEnvironmentStringsW()) {
    for (const wchar_t* p = block; *p; p += wcslen(p) + 1) {
      std::wstring kv(p);
      bool replaced = false;
      for (const auto& a : added) replaced = replaced || name_of(a) == name_of(kv);
      if (!replaced) entries.push_back(std::move(kv));
    }
    ::FreeEnvironmentStringsW(block);
  }
  for (auto& a : added) entries.push_back(std::move(a));
  std::wstring out;
  for (const auto& e : entries) {
    out += e;
    out.push_back(L'\0');
  }
  out.push_back(L'\0');
  return out;
}

size_t ReadSome(HANDLE h, char* buf, size_t size) {
  DWORD n = 0;
  DWORD want = size > 0x7fffffff ? 0x7fffffff : static_cast<DWORD>(size);
  if (!::ReadFile(h, buf, want, &n, nullptr)) return 0;  // ERROR_BROKEN_PIPE: the child closed it
  return n;
}

}  // namespace

Child::Child(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Child::~Child() {
  if (!impl_) return;
  if (!Exited()) {
    Kill();
    Wait();
  }
}

Result<std::unique_ptr<Child>> Child::Start(const ChildOptions& opts) {
  if (opts.argv.empty() || opts.argv[0].empty()) return Fail("process: empty command");
  auto impl = std::make_unique<Impl>();
  SECURITY_ATTRIBUTES sa{.nLength = sizeof sa, .bInheritHandle = TRUE};
  HANDLE in_r = nullptr, out_w = nullptr, err_w = nullptr;
  auto close_child_ends = [&] {
    for (HANDLE h : {in_r, out_w, err_w})
      if (h != nullptr) ::CloseHandle(h);
  };
  if (!::CreatePipe(&in_r, &impl->in, &sa, 0) || !::CreatePipe(&impl->out, &out_w, &sa, 0) ||
      !::CreatePipe(&impl->err, &err_w, &sa, 0)) {
    Error e = win32::LastError();
    close_child_ends();
    return Fail(Wrap(std::move(e), "pipe"));
  }
  for (HANDLE h : {impl->in, impl->out, impl->err}) ::SetHandleInformation(h, HANDLE_FLAG_INHERIT, 0);

  impl->job = ::CreateJobObjectW(nullptr, nullptr);
  if (impl->job == nullptr) {
    close_child_ends();
    return Fail(Wrap(win32::LastError(), "job object"));
  }
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  ::SetInformationJobObject(impl->job, JobObjectExtendedLimitInformation, &limits, sizeof limits);

  // Only the three pipe ends are inherited, even while other threads start programs of their own.
  win32::PipedStartup startup(in_r, out_w, err_w);

  std::wstring cmd;
  for (const std::string& a : opts.argv) {
    if (!cmd.empty()) cmd.push_back(L' ');
    cmd += win32::QuoteArg(win32::Widen(a));
  }
  std::wstring app = win32::Widen(opts.argv[0]);
  std::wstring env = EnvironmentBlock(opts.env);
  DWORD flags = CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED | CREATE_NEW_PROCESS_GROUP |
                startup.flags();
  PROCESS_INFORMATION pi{};
  BOOL started = ::CreateProcessW(app.c_str(), cmd.data(), nullptr, nullptr, TRUE, flags, env.data(), nullptr,
                                  startup.info(), &pi);
  DWORD start_err = started ? 0 : ::GetLastError();
  close_child_ends();
  if (!started) return Fail(Wrap(win32::ErrorFromCode(start_err), "start " + opts.argv[0]));
  impl->process = pi.hProcess;
  impl->pid = pi.dwProcessId;
  // In the job before its first instruction, so that nothing it starts escapes it either.
  if (!::AssignProcessToJobObject(impl->job, pi.hProcess)) {
    Error e = win32::LastError();
    ::TerminateProcess(pi.hProcess, 1);
    ::CloseHandle(pi.hThread);
    return Fail(Wrap(std::move(e), "job object"));
  }
  ::ResumeThread(pi.hThread);
  ::CloseHandle(pi.hThread);
  return std::unique_ptr<Child>(new Child(std::move(impl)));
}

int Child::pid() const { return static_cast<int>(impl_->pid); }

bool Child::Write(std::string_view data) {
  std::lock_guard lock(impl_->write_mu);
  while (!data.empty()) {
    if (impl_->in == nullptr) return false;
    DWORD n = 0;
    DWORD chunk = data.size() > (1u << 20) ? (1u << 20) : static_cast<DWORD>(data.size());
    if (!::WriteFile(impl_->in, data.data(), chunk, &n, nullptr)) return false;
    data.remove_prefix(n);
  }
  return true;
}

bool Child::CloseInput() {
  std::unique_lock lock(impl_->write_mu, std::try_to_lock);
  if (!lock) return false;
  if (impl_->in != nullptr) ::CloseHandle(impl_->in);
  impl_->in = nullptr;
  return true;
}

size_t Child::ReadOutput(char* buf, size_t size) {
  return impl_->abandoned ? 0 : ReadSome(impl_->out, buf, size);
}
size_t Child::ReadErrors(char* buf, size_t size) {
  return impl_->abandoned ? 0 : ReadSome(impl_->err, buf, size);
}

bool Child::WaitFor(std::chrono::milliseconds limit) {
  DWORD ms = limit.count() <= 0 ? 0 : limit.count() >= INFINITE ? INFINITE - 1 : static_cast<DWORD>(limit.count());
  return ::WaitForSingleObject(impl_->process, ms) == WAIT_OBJECT_0;
}

// A blocked synchronous read is cancelled from here; one about to start sees the flag.
void Child::AbandonOutput() {
  impl_->abandoned = true;
  ::CancelIoEx(impl_->out, nullptr);
  ::CancelIoEx(impl_->err, nullptr);
}

ChildExit Child::Wait() {
  ::WaitForSingleObject(impl_->process, INFINITE);
  std::lock_guard lock(impl_->mu);
  if (!impl_->ended) {
    DWORD code = 0;
    ::GetExitCodeProcess(impl_->process, &code);
    impl_->ended = true;
    impl_->exit = ChildExit{static_cast<int>(code), 0};
  }
  return impl_->exit;
}

bool Child::Exited() const {
  std::lock_guard lock(impl_->mu);
  return impl_->ended || ::WaitForSingleObject(impl_->process, 0) == WAIT_OBJECT_0;
}

void Child::Terminate() { Kill(); }

void Child::Kill() {
  // The job takes whatever the child started as well. The handle stays valid until we close
  // it, so this never reaches another process.
  ::TerminateJobObject(impl_->job, 1);
}

}  // namespace parlevo::platform
#endif  // _WIN32
