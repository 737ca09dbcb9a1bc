// parlevo-installer-helper: the installer's custom actions. It wires our TDL files into every
// Tally installation on the PC (patch-tally-ini), takes them out again (unpatch-tally-ini) and
// lists the installations it finds (detect-tally). Finding no Tally is not a failure: the
// service's self-heal patches Tally once it appears. It also sets what the package format cannot
// say: the service's recovery and start right, and the firewall rules (configure-service), and
// takes the rules away on removal (remove-firewall-rules).
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/flags.hpp"
#include "base/json.hpp"
#include "base/quote.hpp"
#include "platform/firewall.hpp"
#include "platform/service_control.hpp"
#include "tally/ini.hpp"
#include "tally/ini_path.hpp"
#include "tally/install.hpp"

namespace parlevo {
namespace {

constexpr const char* kUsage =
    "parlevo-installer-helper \u2014 custom-action helper for the WiX installer\n"
    "\n"
    "Subcommands:\n"
    "  patch-tally-ini   --tdl-dir <abs-path>   add our TDL files to every detected tally.ini\n"
    "  unpatch-tally-ini --tdl-dir <abs-path>   remove our TDL entries from every detected tally.ini\n"
    "  detect-tally                             print discovered TallyPrime installs as JSON\n"
    "  configure-service --program <abs-path>   service recovery, start right for users, firewall rules\n"
    "  remove-firewall-rules                    remove the firewall rules configure-service added\n"
    "\n"
    "All subcommands exit 0 when no Tally is installed; the installer treats\n"
    "that as a deferred patch (we'll re-run on next boot of the service).\n";

void Usage() { std::fputs(kUsage, stderr); }

void Err(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }
void Out(const std::string& line) { std::printf("%s\n", line.c_str()); }

// Detects Tally for a subcommand. Returns the exit status when there is nothing more to do: 0
// when no Tally is installed (after printing none_line, if any), 1 when detection failed.
std::optional<int> DetectInstalls(std::string_view none_line, std::vector<tally::Install>* out) {
  auto installs = tally::Detect();
  if (!installs && Is(installs.error(), tally::ErrTallyNotFound)) {
    if (!none_line.empty()) Out(std::string(none_line));
    return 0;
  }
  if (!installs) {
    Err("detect: " + installs.error().message());
    return 1;
  }
  *out = std::move(*installs);
  return std::nullopt;
}

// The --tdl-dir option of patch and unpatch, or the exit status of a usage error.
int ParseTDLDir(const char* cmd, const std::vector<std::string>& args, std::string* dir) {
  FlagSet flags(cmd);
  std::string* opt = flags.String("tdl-dir", "", "absolute path to our TDL directory");
  // The parser prints its own message for an unknown option or -h; both are usage errors.
  if (!flags.Parse(args)) return 2;
  *dir = *opt;
  if (dir->empty() || !tally::IsAbsolutePath(*dir)) {
    Err(std::string(cmd) + ": --tdl-dir must be an absolute path");
    return 2;
  }
  return 0;
}

int runDetect(const std::vector<std::string>& args) {
  FlagSet flags("detect-tally");
  if (!flags.Parse(args)) return 2;
  std::vector<tally::Install> installs;
  if (auto st = DetectInstalls("[]", &installs)) return *st;
  json::Ordered list = json::Ordered::array();
  for (const tally::Install& in : installs)
    list.push_back({{"InstallDir", in.InstallDir}, {"IniPath", in.IniPath}, {"Version", in.Version}});
  Out(json::EncodeIndent(list));
  return 0;
}

int runPatch(const std::vector<std::string>& args) {
  std::string dir;
  if (int st = ParseTDLDir("patch-tally-ini", args, &dir); st != 0) return st;
  auto tdls = tally::listTDLs(dir);
  if (!tdls) {
    Err("list tdls: " + tdls.error().message());
    return 1;
  }
  if (tdls->empty()) {
    Err("patch-tally-ini: no .tdl files in " + dir);
    return 1;
  }
  std::vector<tally::Install> installs;
  if (auto st = DetectInstalls("no TallyPrime install found; skipping patch", &installs)) return *st;
  bool failed = false;
  for (const tally::Install& in : installs) {
    auto changed = tally::PatchIni(&in, *tdls);
    if (!changed) {
      Err("patch " + in.IniPath + ": " + changed.error().message());
      failed = true;
    } else if (*changed) {
      Out("patched " + in.IniPath);
    } else {
      Out("already up to date: " + in.IniPath);
    }
  }
  return failed ? 1 : 0;
}

int runUnpatch(const std::vector<std::string>& args) {
  std::string dir;
  if (int st = ParseTDLDir("unpatch-tally-ini", args, &dir); st != 0) return st;
  std::vector<tally::Install> installs;
  if (auto st = DetectInstalls("", &installs)) return *st;
  bool failed = false;
  for (const tally::Install& in : installs) {
    auto changed = tally::UnpatchIni(&in, dir);
    if (!changed) {
      Err("unpatch " + in.IniPath + ": " + changed.error().message());
      failed = true;
    } else if (*changed) {
      Out("cleaned " + in.IniPath);
    }
  }
  return failed ? 1 : 0;
}

constexpr std::string_view kServiceName = "ParlevoxConnector";

// The hub (TCP) and discovery (UDP) ports of the LAN cluster; a service gets no firewall prompt.
std::vector<platform::FirewallRule> FirewallRules(const std::string& program) {
  return {{.name = "Parlevox hub (TCP 8377)", .program = program, .protocol = "TCP", .port = 8377},
          {.name = "Parlevox discovery (UDP 8378)", .program = program, .protocol = "UDP", .port = 8378}};
}

// Every step is tried; the status is 1 when any failed, each failure said on its own line.
int runConfigureService(const std::vector<std::string>& args) {
  FlagSet flags("configure-service");
  std::string* program = flags.String("program", "", "absolute path of parlevo-svc.exe");
  if (!flags.Parse(args)) return 2;
  if (program->empty() || !tally::IsAbsolutePath(*program)) {
    Err("configure-service: --program must be an absolute path");
    return 2;
  }
  bool failed = false;
  auto step = [&](const std::string& what, const Status& st) {
    if (st) {
      Out(what + ": done");
    } else {
      Err(what + ": " + st.error().message());
      failed = true;
    }
  };
  step("service recovery", platform::SetServiceRecovery(kServiceName, {}));
  step("start right for interactive users", platform::AllowInteractiveStart(kServiceName));
  const Context ctx = Context().WithTimeout(std::chrono::seconds(60));
  for (const auto& rule : FirewallRules(*program)) step("firewall rule " + Quote(rule.name), platform::AddFirewallRule(ctx, rule));
  return failed ? 1 : 0;
}

int runRemoveFirewallRules(const std::vector<std::string>& args) {
  FlagSet flags("remove-firewall-rules");
  if (!flags.Parse(args)) return 2;
  bool failed = false;
  const Context ctx = Context().WithTimeout(std::chrono::seconds(60));
  for (const auto& rule : FirewallRules("")) {
    if (auto st = platform::RemoveFirewallRule(ctx, rule.name); !st) {
      Err("firewall rule " + Quote(rule.name) + ": " + st.error().message());
      failed = true;
    }
  }
  return failed ? 1 : 0;
}

int Main(int argc, char** argv) {
  if (argc < 2) {
    Usage();
    return 2;
  }
  std::string cmd = argv[1];
  std::vector<std::string> rest(argv + 2, argv + argc);
  if (cmd == "patch-tally-ini") return runPatch(rest);
  if (cmd == "unpatch-tally-ini") return runUnpatch(rest);
  if (cmd == "detect-tally") return runDetect(rest);
  if (cmd == "configure-service") return runConfigureService(rest);
  if (cmd == "remove-firewall-rules") return runRemoveFirewallRules(rest);
  if (cmd == "-h" || cmd == "help" || cmd == "--help") {
    Usage();
    return 0;
  }
  Err("unknown subcommand " + Quote(cmd) + "\n");
  Usage();
  return 2;
}

}  // namespace
}  // namespace parlevo

int main(int argc, char** argv) {
  int status = parlevo::Main(argc, argv);
  std::fflush(stdout);
  return status;
}
