// parlevo-svc: the service. Under the Service Control Manager it runs as "ParlevoxConnector";
// from a console (or with -debug) it runs in the foreground until Ctrl+C.
#include <cstdio>
#include <string>

#include "app.hpp"
#include "base/flags.hpp"
#include "base/log.hpp"
#include "platform/data_dir.hpp"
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

Status run(int argc, char** argv) {
  // A log line written to a pipe whose reader has gone must not end the service.
  if (Status st = platform::IgnoreBrokenPipe(); !st) return Fail(Wrap(st.error(), "ignore broken pipes"));
  platform::RestrictNewFileModes();
  FlagSet flags("parlevo-svc");
  bool* debug = flags.Bool("debug", false, "run in foreground for development (skip SCM)");
  ParseOrExit(flags, argc, argv);

  Logger logger(StdoutSink(), LogLevel::kInfo);
  App app(logger, PARLEVO_VERSION, platform::DataDir());

  auto is_service = platform::IsWindowsService();
  if (!is_service) return Fail(Wrap(is_service.error(), "svc.IsWindowsService"));
  if (*is_service && !*debug) return svc::Run(kServiceName, app);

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
