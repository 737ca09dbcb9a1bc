// parlevo-svc: the service. Under the Service Control Manager it runs as "ParlevoxConnector";
// from a console (or with -debug) it runs in the foreground until Ctrl+C.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "app.hpp"
#include "base/flags.hpp"
#include "base/log.hpp"
#include "platform/data_dir.hpp"
#include "platform/env.hpp"
#include "platform/host.hpp"
#include "platform/process.hpp"
#include "platform/broken_pipe.hpp"
#include "platform/process_start.hpp"
#include "platform/service.hpp"
#include "platform/service_control.hpp"
#include "platform/signals.hpp"

#ifndef PARLEVO_VERSION
#define PARLEVO_VERSION "1.0.32"
#endif

namespace parlevo {
namespace {

// The watcher a requested restart leaves behind under the service manager: once the old process
// has gone and the manager has seen the service stop, it starts the service again. Recovery
// actions do the same on Windows; this one also serves where they are missing or slower, and a
// start that finds the service running already is no error. Every wait is bounded.
int restartAfterExit(int pid) {
  using namespace std::chrono_literals;
  const Context ctx = Context().WithTimeout(3min);
  (void)platform::WaitProcessExit(pid, 60s);
  while (!ctx.Done()) {
    auto running = platform::QueryServiceRunning(ctx, kServiceName);
    if (running && !*running) break;
    std::this_thread::sleep_for(500ms);
  }
  while (!ctx.Done()) {
    (void)platform::StartService(ctx, kServiceName);
    for (int i = 0; i < 20 && !ctx.Done(); ++i) {
      if (auto running = platform::QueryServiceRunning(ctx, kServiceName); running && *running) return 0;
      std::this_thread::sleep_for(500ms);
    }
  }
  return 1;
}

// Windows gives a service the entries of its configured environment itself; Wine's manager starts
// it with its own, so they are applied here too. What the process already has is kept.
void applyServiceEnvironment() {
  auto entries = platform::ServiceEnvironment(kServiceName);
  if (!entries) {
    std::fprintf(stderr, "parlevo-svc: service environment: %s\n", entries.error().message().c_str());
    return;
  }
  for (const std::string& entry : *entries) {
    const size_t eq = entry.find('=');
    if (eq == 0 || eq == std::string::npos) continue;
    const std::string name = entry.substr(0, eq);
    if (!platform::Getenv(name.c_str())) (void)platform::Setenv(name.c_str(), entry.substr(eq + 1));
  }
}

// Under the service manager a requested restart leaves the watcher above, then ends at once.
void exitForRestart(const Logger& logger, int code) {
  auto self = platform::ExecutablePath();
  const int pid = platform::CurrentProcessID();
  Status st = self ? platform::StartProcess({*self, "-restart-after-exit", std::to_string(pid)}) : Fail(self.error());
  if (!st) logger.Error("service: could not leave a watcher to start the service again", {{"err", st.error()}});
  // Told before the end, or Wine's manager keeps the service running for ever and the watcher
  // waits in vain; Windows takes the non-zero code as a failure and runs the recovery actions.
  svc::ReportStoppedBeforeExit(static_cast<uint32_t>(code));
  std::fflush(nullptr);
  std::_Exit(code);
}

Status run(int argc, char** argv) {
  // A log line written to a pipe whose reader has gone must not end the service.
  if (Status st = platform::IgnoreBrokenPipe(); !st) return Fail(Wrap(st.error(), "ignore broken pipes"));
  platform::RestrictNewFileModes();
  FlagSet flags("parlevo-svc");
  bool* debug = flags.Bool("debug", false, "run in foreground for development (skip SCM)");
  int64_t* restart_after = flags.Int("restart-after-exit", 0, "start the service again once process <pid> has ended");
  ParseOrExit(flags, argc, argv);
  if (*restart_after > 0) std::exit(restartAfterExit(static_cast<int>(*restart_after)));

  auto is_service = platform::IsWindowsService();
  if (!is_service) return Fail(Wrap(is_service.error(), "svc.IsWindowsService"));
  // Before anything reads a setting from the environment.
  if (*is_service) applyServiceEnvironment();

  Logger logger(StdoutSink(), LogLevel::kInfo);
  App app(logger, PARLEVO_VERSION, platform::DataDir());
  if (*is_service && !*debug) {
    app.exitForRestart = [logger](int code) { exitForRestart(logger, code); };
    return svc::Run(kServiceName, app);
  }

  auto signals = platform::SignalContext::Listen();
  if (!signals) return Fail(signals.error());
  Status result = svc::RunDebug((*signals)->context(), app, logger);
  signals->reset();  // stop listening before the process ends
  return result;
}

}  // namespace
}  // namespace parlevo

int main(int argc, char** argv) {
  auto st = parlevo::run(argc, argv);
  if (!st) {
    std::fprintf(stderr, "parlevo-svc: %s\n", st.error().message().c_str());
    return 1;
  }
  return 0;
}
