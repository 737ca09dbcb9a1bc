// What only the Windows implementations do: the system registry's views, console control events,
// job objects and file sharing. Built for Windows only and run under Wine.
#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/child.hpp"
#include "platform/host.hpp"
#include "platform/process.hpp"
#include "platform/os/os.hpp"
#include "platform/registry.hpp"
#include "platform/sealed_file.hpp"
#include "platform/signals.hpp"
#include "platform/testing/child_process.hpp"
#include "platform/testing/host.hpp"
#include "platform/testing/temp_env.hpp"

namespace parlevo::platform {
namespace {

using namespace std::chrono_literals;

// Polls cond for up to 30 seconds; the bound is a safety net, not a timing.
template <typename F>
bool Eventually(F cond) {
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST(Win32RegistryTest, ViewsAreTheSystemsOwnRedirection) {
  testing::TempEnv env;
  env.Set("PARLEVO_REGISTRY_KEY", std::nullopt);  // the real machine hive, under a name of our own
  const std::string name = "ParlevoxViewTest" + std::to_string(os::ProcessId());
  const std::string path = "SOFTWARE\\" + name;
  struct Cleanup {
    std::string path;
    ~Cleanup() {
      (void)DeleteRegistryKey(Hive::kLocalMachine, path, View::k32);
      (void)DeleteRegistryKey(Hive::kLocalMachine, path, View::k64);
    }
  } cleanup{path};

  auto k32 = RegistryKey::Create(Hive::kLocalMachine, path, Access::kReadWrite, View::k32);
  ASSERT_TRUE(k32) << k32.error().message();
  ASSERT_TRUE(k32->SetString("InstallPath", "C:\\Tally32"));
  auto k64 = RegistryKey::Create(Hive::kLocalMachine, path, Access::kReadWrite, View::k64);
  ASSERT_TRUE(k64) << k64.error().message();
  ASSERT_TRUE(k64->SetString("InstallPath", "C:\\Tally64"));

  auto via_wow = RegistryKey::Open(Hive::kLocalMachine, "SOFTWARE\\WOW6432Node\\" + name, Access::kRead, View::k64);
  ASSERT_TRUE(via_wow) << via_wow.error().message();
  EXPECT_EQ(*via_wow->GetString("InstallPath"), "C:\\Tally32");
  auto plain = RegistryKey::Open(Hive::kLocalMachine, path, Access::kRead);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain->GetString("InstallPath"), "C:\\Tally64");
}

TEST(Win32RegistryTest, TheStandInKeyKeepsTestsOutOfTheMachineHive) {
  testing::TempEnv env;
  const std::string name = "ParlevoxStandInTest" + std::to_string(os::ProcessId());
  auto k = RegistryKey::Create(Hive::kLocalMachine, "SOFTWARE\\" + name, Access::kReadWrite, View::k64);
  ASSERT_TRUE(k) << k.error().message();
  ASSERT_TRUE(k->SetDword("Port", 5000));
  auto k32 = RegistryKey::Create(Hive::kLocalMachine, "SOFTWARE\\" + name, Access::kReadWrite, View::k32);
  ASSERT_TRUE(k32);
  ASSERT_TRUE(k32->SetDword("Port", 3200));

  HKEY raw = nullptr;
  EXPECT_NE(::RegOpenKeyExW(HKEY_LOCAL_MACHINE, (L"SOFTWARE\\" + std::wstring(name.begin(), name.end())).c_str(), 0,
                            KEY_READ, &raw),
            ERROR_SUCCESS)
      << "the machine hive was written";
  const std::wstring under = std::wstring(env.registry_key().begin(), env.registry_key().end()) +
                             L"\\HKEY_LOCAL_MACHINE\\SOFTWARE\\WOW6432Node\\" + std::wstring(name.begin(), name.end());
  ASSERT_EQ(::RegOpenKeyExW(HKEY_CURRENT_USER, under.c_str(), 0, KEY_READ, &raw), ERROR_SUCCESS)
      << "the 32-bit view is the stand-in's WOW6432Node";
  DWORD port = 0, size = sizeof port;
  EXPECT_EQ(::RegQueryValueExW(raw, L"Port", nullptr, nullptr, reinterpret_cast<BYTE*>(&port), &size), ERROR_SUCCESS);
  EXPECT_EQ(port, 3200u);
  ::RegCloseKey(raw);
  EXPECT_EQ(*k->GetInteger("Port"), 5000u);
}

TEST(Win32SignalsTest, ConsoleBreakCancelsTheContext) {
  // The parent's console, else a new one; Wine leaves a placeholder that must be let go first.
  DWORD attached = 0;
  if (::GetConsoleProcessList(&attached, 1) == 0 && !::AttachConsole(ATTACH_PARENT_PROCESS) &&
      !(::FreeConsole(), ::AllocConsole()))
    GTEST_SKIP() << "no console to raise the event on (Windows error " << ::GetLastError() << ")";
  auto sc = SignalContext::Listen();
  ASSERT_TRUE(sc) << sc.error().message();
  // Ctrl+Break goes to every process of the console group 0 names; this process handles it.
  if (!::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, 0))
    GTEST_SKIP() << "the console refused the event (Windows error " << ::GetLastError()
                 << "), as Wine's consoles without a terminal do";
  EXPECT_TRUE(Eventually([&] { return (*sc)->context().Canceled(); })) << "the event did not cancel the context";
  EXPECT_EQ((*sc)->Signal(), static_cast<int>(CTRL_BREAK_EVENT) + 1);
}

// Sleeps until killed.
PARLEVO_TEST_CHILD(SleepForever) {
  ::Sleep(INFINITE);
  return 0;
}

// Starts a program of its own through Child (which puts it in a job object that ends with this
// process), prints its process ID and sleeps until killed.
PARLEVO_TEST_CHILD(ParentOfASleeper) {
  auto sleeper = testing::StartChild("SleepForever");
  if (!sleeper) return 2;
  std::printf("%d\n", (*sleeper)->pid());
  std::fflush(stdout);
  ::Sleep(INFINITE);
  return 0;
}

TEST(Win32ChildTest, TheChildDiesWithItsKilledParent) {
  auto parent = testing::StartChild("ParentOfASleeper");
  ASSERT_TRUE(parent) << parent.error().message();
  // The test framework's banner comes first; the ID is the first line of digits only.
  int sleeper = 0;
  std::string line;
  char c;
  while (sleeper == 0 && (*parent)->ReadOutput(&c, 1) == 1) {
    if (c != '\n') {
      if (c != '\r') line.push_back(c);
      continue;
    }
    if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) sleeper = std::stoi(line);
    line.clear();
  }
  ASSERT_GT(sleeper, 0) << "the parent printed no process ID";
  ASSERT_TRUE(testing::ProcessRunning(sleeper));

  // Killed from outside, as a crash would end it: not through its Child's job.
  HANDLE h = ::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, static_cast<DWORD>((*parent)->pid()));
  ASSERT_NE(h, nullptr);
  ASSERT_TRUE(::TerminateProcess(h, 9));
  ::WaitForSingleObject(h, INFINITE);
  ::CloseHandle(h);
  EXPECT_TRUE(Eventually([&] { return !testing::ProcessRunning(sleeper); })) << "the sleeper outlived its parent";
}

// A program that RunProcess starts gets its own three pipe ends and no other handle: a pipe of
// ours that any program could inherit reaches its end while that program still runs. (Were it
// inherited, a bridge's output could stay open after the bridge ended, and stopping it hang.)
TEST(Win32ProcessTest, RunProcessHandsOnlyItsOwnPipesDown) {
  // Under Wine the console host started for the program inherits the pipes and outlives the kill;
  // the cancelled run must still return.
  // That console host can also keep the test runner's output pipe open, which made the runner
  // wait for this test until its timeout: our own standard handles stay out of its reach.
  struct StdHandlesNotInherited {
    DWORD flags[2] = {0, 0};
    HANDLE handles[2] = {::GetStdHandle(STD_OUTPUT_HANDLE), ::GetStdHandle(STD_ERROR_HANDLE)};
    StdHandlesNotInherited() {
      for (int i = 0; i < 2; ++i)
        if (::GetHandleInformation(handles[i], &flags[i])) ::SetHandleInformation(handles[i], HANDLE_FLAG_INHERIT, 0);
    }
    ~StdHandlesNotInherited() {
      for (int i = 0; i < 2; ++i) ::SetHandleInformation(handles[i], HANDLE_FLAG_INHERIT, flags[i] & HANDLE_FLAG_INHERIT);
    }
  } std_handles;
  SECURITY_ATTRIBUTES sa{.nLength = sizeof sa, .bInheritHandle = TRUE};
  HANDLE read_end = nullptr, write_end = nullptr;
  ASSERT_TRUE(::CreatePipe(&read_end, &write_end, &sa, 0));
  auto exe = ExecutablePath();
  ASSERT_TRUE(exe) << exe.error().message();

  // The variable stays set until the program has ended: a child started without it would run
  // this whole suite again.
  testing::TempEnv env;
  env.Set("PARLEVO_TEST_CHILD", "SleepForever");
  CancelSource cancel;
  std::atomic<bool> started = false;
  std::thread runner([&, ctx = cancel.context()] {
    started = true;
    (void)RunProcess(ctx, {*exe});
  });
  // However the test ends, the program is stopped and the thread joined.
  struct StopOnExit {
    CancelSource* cancel;
    std::thread* runner;
    ~StopOnExit() {
      cancel->Cancel();
      runner->join();
    }
  } stop{&cancel, &runner};
  // Started once a process of ours has appeared.
  auto child_running = [] {
    HANDLE snap = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    PROCESSENTRY32W e{.dwSize = sizeof(PROCESSENTRY32W)};
    bool found = false;
    for (BOOL ok = ::Process32FirstW(snap, &e); ok && !found; ok = ::Process32NextW(snap, &e))
      found = e.th32ParentProcessID == ::GetCurrentProcessId();
    ::CloseHandle(snap);
    return found;
  };
  EXPECT_TRUE(Eventually([&] { return started.load() && child_running(); })) << "the program did not start";
  ::CloseHandle(write_end);
  // The pipe is at its end once no process holds its write end; asked without blocking, so a
  // program that does hold it fails the test instead of hanging it.
  auto at_end = [&] {
    DWORD avail = 0;
    return !::PeekNamedPipe(read_end, nullptr, 0, nullptr, &avail, nullptr) && ::GetLastError() == ERROR_BROKEN_PIPE;
  };
  EXPECT_TRUE(Eventually(at_end)) << "the started program holds our pipe";
  ::CloseHandle(read_end);
}

TEST(Win32SealedFileTest, ASealedFileCannotBeOpenedForWriting) {
  testing::TempEnv env;
  const std::string dir = (std::filesystem::path(env.dir()) / "updates").string();
  ASSERT_TRUE(MakeAdminOnlyDir(dir));
  Result<SealedFile> f = SealedFile::CreateNew(dir, "parlevo-update-", ".msi");
  ASSERT_TRUE(f) << f.error().message();
  ASSERT_TRUE(f->Write("installer"));
  ASSERT_TRUE(f->Seal());
  const std::wstring wpath = std::filesystem::path(f->path()).wstring();
  HANDLE h = ::CreateFileW(wpath.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  const DWORD err = ::GetLastError();
  if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  EXPECT_EQ(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(err, static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  // A reader is welcome.
  h = ::CreateFileW(wpath.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  EXPECT_NE(h, INVALID_HANDLE_VALUE);
  if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
}

TEST(Win32SealedFileTest, MsiexecIsTheSystemFoldersOwn) {
  Result<std::string> msiexec = MsiexecProgram();
  ASSERT_TRUE(msiexec) << msiexec.error().message();
  wchar_t sys[MAX_PATH];
  const UINT n = ::GetSystemDirectoryW(sys, MAX_PATH);
  EXPECT_EQ(std::filesystem::path(*msiexec), std::filesystem::path(std::wstring(sys, n)) / "msiexec.exe");
}

}  // namespace
}  // namespace parlevo::platform
