// parlevo-updater: installs a newer release from the signed release manifest. The tray starts it
// elevated when the user accepts an update; it can also be run by hand. Exits 0 when up to date
// or updated, 1 after printing the reason of a failure.
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "base/file.hpp"
#include "base/flags.hpp"
#include "base/log.hpp"
#include "platform/broken_pipe.hpp"
#include "platform/data_dir.hpp"
#include "platform/env.hpp"
#include "base/text_log.hpp"
#include "updater/updater.hpp"

namespace parlevo {
namespace {

#ifdef PARLEVO_UPDATER_TEST_SETTINGS
// Only the test build of this program reads these: a release build trusts nothing but what it
// was built with.
void ApplyTestSettings(updater::Options& opts) {
  if (auto v = platform::Getenv("PARLEVO_UPDATER_TEST_PUBLIC_KEY")) opts.public_key = *v;
  if (auto v = platform::Getenv("PARLEVO_UPDATER_TEST_CA_FILE")) opts.ca_file = *v;
  if (auto v = platform::Getenv("PARLEVO_UPDATER_TEST_DEADLINE_MS")) opts.deadline = std::chrono::milliseconds(std::atoll(v->c_str()));
  if (auto v = platform::Getenv("PARLEVO_UPDATER_TEST_INSTALL_DEADLINE_MS"))
    opts.install_deadline = std::chrono::milliseconds(std::atoll(v->c_str()));
}
#else
void ApplyTestSettings(updater::Options&) {}
#endif

int Main(int argc, char** argv) {
  FlagSet fs("parlevo-updater");
  std::string* manifest = fs.String("manifest", PARLEVO_UPDATE_MANIFEST_URL, "manifest URL");
  bool* verbose = fs.Bool("verbose", false, "log to stderr");
  bool* dry_run = fs.Bool("dry-run", false, "download + verify but skip msiexec");
  ParseOrExit(fs, argc, argv);

  Logger log(TextSink(StderrSink()), *verbose ? LogLevel::kInfo : LogLevel::kWarn);
  updater::Options opts{
      .manifest_url = *manifest,
      .public_key = PARLEVO_UPDATE_PUBLIC_KEY,
      .current_version = PARLEVO_VERSION,
      .dry_run = *dry_run,
      .download_dir = PathText(U8Path(platform::DataDir()) / "updates"),
  };
  ApplyTestSettings(opts);
  // A connection cut at the deadline must end in the deadline's error line, not a dead process.
  Status st = platform::IgnoreBrokenPipe();
  if (st) st = updater::run(opts, log);
  if (!st) {
    std::fprintf(stderr, "parlevo-updater: %s\n", st.error().message().c_str());
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace parlevo

int main(int argc, char** argv) { return parlevo::Main(argc, argv); }
