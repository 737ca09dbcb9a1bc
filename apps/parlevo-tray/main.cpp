// parlevo-tray: the notification-area program of each user session. It serves the dashboard on
// 127.0.0.1, relays the page's calls to the service, shows the service's state as an icon and
// restarts the service when it stops answering. With -dashboard it only serves the dashboard.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "base/flags.hpp"
#include "base/log.hpp"
#include "base/text_log.hpp"
#include "platform/env.hpp"
#include "platform/tray_icon.hpp"
#include "tray/browser.hpp"
#include "tray/dashboard_server.hpp"
#include "tray/tray_app.hpp"

namespace parlevo {
namespace {

using namespace parlevo::tray;

int run(int argc, char** argv) {
  FlagSet flags("parlevo-tray");
  bool* debug = flags.Bool("debug", false, "log to stderr instead of running silently");
  bool* dashboard = flags.Bool("dashboard", false, "open the dashboard and exit (no tray)");
  bool* no_browser = flags.Bool("no-browser", false, "don't open the dashboard automatically");
  int64_t* port = flags.Int("port", kDefaultDashboardPort, "preferred dashboard port (0: any free port)");
  std::string* registry_dir =
      flags.String("registry-dir", "", "folder of the registry files (default: the system's; Linux only)");
  ParseOrExit(flags, argc, argv);
  if (!registry_dir->empty()) platform::Setenv("PARLEVO_REGISTRY_DIR", *registry_dir);

  Logger logger(TextSink(StderrSink()), *debug ? LogLevel::kDebug : LogLevel::kInfo);

  InstanceCheck instance{.release = [] {}};
  if (!*dashboard) {
    auto check = checkSingleInstance();
    if (!check) {
      logger.Warn("single instance check failed", {{"err", check.error()}});
    } else if (check->another_running) {
      logger.Info("another tray instance is already running, opening browser and exiting");
      auto url = getPublishedDashboardURL();
      if (Status st = openBrowserPlatform(url ? *url : std::string(kFallbackDashboardURL)); !st)
        logger.Warn("failed to open browser from existing instance", {{"err", st.error()}});
      return 0;
    } else {
      instance = std::move(*check);
    }
  }

  // Only the tray registers itself to start with the session; a dashboard-only run (a developer's,
  // a test's) leaves the user's session alone.
  if (!*dashboard) {
    if (Status st = enableAutostart(); !st) logger.Warn("enable autostart", {{"err", st.error()}});
  }

  if (*port < 0 || *port > 65535) {
    std::fprintf(stderr, "parlevo-tray: -port %lld is not a TCP port\n", static_cast<long long>(*port));
    return 2;
  }
  auto dash = DashboardServer::New(DashboardOptions{.port = static_cast<int>(*port), .logger = logger});
  if (!dash) {
    logger.Error("dashboard server", {{"err", dash.error()}});
    std::fprintf(stderr, "Parlevox: failed to start tray (%s)\n", dash.error().message().c_str());
    return 1;
  }
  DashboardServer& server = **dash;
  logger.Info("dashboard listening", {{"url", server.URL()}});
  if (Status st = publishDashboardURL(server.URL(), server.Port()); !st)
    logger.Warn("publish dashboard URL", {{"err", st.error()}});

  if (*dashboard) {
    std::printf("%s\n", server.URL().c_str());
    std::fflush(stdout);
    runDashboard(server, logger);
    return 0;
  }

  std::unique_ptr<platform::TrayIcon> tray = platform::NewTrayIcon("Parlevox");
  // Where there is no icon to quit from, Ctrl+C or a termination request ends the program.
  std::jthread serving([&] {
    runDashboard(server, logger);
    tray->Quit();
  });
  std::jthread opener;
  if (!*no_browser) opener = std::jthread([&] { openOnReady(server, logger); });
  {
    TrayApp app(server, *tray, logger);
    tray->Run([&] { app.onReady(); }, [&] { logger.Info("tray exiting"); });
    server.Shutdown(Context());
  }
  serving.join();
  instance.release();
  return 0;
}

}  // namespace
}  // namespace parlevo

int main(int argc, char** argv) { return parlevo::run(argc, argv); }
