// The service's self-heal of the Tally side: every round re-registers the COM connector when its
// registration is wrong, re-patches every tally.ini that lost our TDL lines, and reports the TDL
// error that makes TallyPrime crash. Every round rereads everything; nothing is kept between them.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "app.hpp"
#include "base/file.hpp"
#include "platform/env.hpp"
#include "platform/host.hpp"
#include "tally/com_reg.hpp"
#include "tally/ini.hpp"
#include "tally/ini_guard.hpp"
#include "tally/ini_path.hpp"
#include "tally/install.hpp"
#include "tally/tdl_diag.hpp"

namespace parlevo {
namespace {

constexpr std::chrono::seconds kSelfHealPeriod{120};

// The period between rounds: PARLEVO_SELF_HEAL_SECONDS when it is a positive whole number (tests
// shorten it), else two minutes.
std::chrono::seconds SelfHealPeriod(const Logger& logger) {
  auto v = platform::Getenv("PARLEVO_SELF_HEAL_SECONDS");
  if (!v || v->empty()) return kSelfHealPeriod;
  char* end = nullptr;
  long n = std::strtol(v->c_str(), &end, 10);
  if (end == v->c_str() || *end != '\0' || n <= 0) {
    logger.Warn("self-heal: ignoring PARLEVO_SELF_HEAL_SECONDS; not a positive number of seconds", {{"value", *v}});
    return kSelfHealPeriod;
  }
  return std::chrono::seconds(n);
}

Result<std::string> ExeDir() {
  ASSIGN_OR_RETURN(std::string exe, platform::ExecutablePath());
  return PathText(U8Path(exe).parent_path());
}

}  // namespace

void App::selfHealLoop(const Context& ctx) {
  const auto period = SelfHealPeriod(logger);
  for (;;) {
    // Rounds start a period apart; one that overruns is followed at once by the next.
    const auto next = std::chrono::steady_clock::now() + period;
    // Nothing a round meets may end the loop, or the process with it.
    try {
      selfHealComRegistration(ctx);
      selfHealTallyIni();
    } catch (const std::exception& e) {
      logger.Error("self-heal: unexpected failure; going on", {{"err", Error(e.what())}});
    } catch (...) {
      logger.Error("self-heal: unexpected failure; going on");
    }
    if (!ctx.SleepFor(next - std::chrono::steady_clock::now())) return;
  }
}

void App::selfHealComRegistration(const Context& ctx) {
  auto dir = ExeDir();
  if (!dir) {
    logger.Warn("self-heal com: locate exe", {{"err", dir.error()}});
    return;
  }
  tally::EnsureCOMRegistered(ctx, *dir, logger.Component("com-reg"));
}

void App::selfHealTallyIni() {
  // The installer puts our TDL files in TDL beside the program; a development run from the build
  // folder names the source tree's instead (PARLEVO_TDL_DIR, set by scripts/run.sh).
  std::string dir = platform::Getenv("PARLEVO_TDL_DIR").value_or("");
  if (dir.empty()) {
    auto exe_dir = ExeDir();
    if (!exe_dir) {
      logger.Warn("self-heal: locate exe", {{"err", exe_dir.error()}});
      return;
    }
    dir = tally::JoinPath(*exe_dir, "TDL");
  }
  auto tdls = tally::listTDLs(dir);
  if (!tdls) {
    logger.Warn("self-heal: read TDL dir", {{"dir", dir}, {"err", tdls.error()}});
    return;
  }
  if (tdls->empty()) {
    logger.Warn("self-heal: no TDL files alongside binary", {{"dir", dir}});
    return;
  }
  auto installs = tally::Detect();
  if (!installs) {
    if (Is(installs.error(), tally::ErrTallyNotFound)) logger.Info("self-heal: no Tally install detected; will retry periodically");
    else logger.Warn("self-heal: detect Tally", {{"err", installs.error()}});
    return;
  }
  for (const tally::Install& in : *installs) {
    const tally::IniGuard::Decision guard = iniGuard->Check(in, *tdls);
    if (guard.resumed_now) logger.Info("self-heal: our TDL files changed; patching tally.ini again", {{"ini", in.IniPath}});
    if (!guard.patch) {
      if (guard.paused_now) {
        logger.Warn("self-heal: not patching tally.ini: " + std::string(tally::kIniGuardReason),
                    {{"ini", in.IniPath},
                     {"symbol", guard.error ? guard.error->Symbol : ""},
                     {"detail", guard.error ? guard.error->Detail : ""},
                     {"when", guard.error ? guard.error->When : ""}});
      }
      reportTallyTDLCrash(in);
      continue;
    }
    auto changed = tally::PatchIni(&in, *tdls);
    if (!changed) {
      logger.Warn("self-heal: patch tally.ini", {{"ini", in.IniPath}, {"err", changed.error()}});
      continue;
    }
    if (*changed) logger.Info("self-heal: patched tally.ini", {{"ini", in.IniPath}});
    reportTallyTDLCrash(in);
  }
}

void App::reportTallyTDLCrash(const tally::Install& install) {
  auto errors = tally::ReadTDLErrors(install.InstallDir);
  if (!errors) {
    logger.Warn("tdl-diag: read tallyerr.log", {{"dir", install.InstallDir}, {"err", errors.error()}});
    return;
  }
  auto fatal = tally::LastFatalTDLError(*errors);
  if (!fatal) return;
  logger.Error("tdl-diag: a loaded TDL references an undefined symbol; this crashes TallyPrime with an access violation",
               {{"symbol", fatal->Symbol},
                {"detail", fatal->Detail},
                {"when", fatal->When},
                {"pid", fatal->PID},
                {"loaded_tdls", tally::LoadedTDLs(install.IniPath)},
                {"action", "fix or remove the TDL defining that symbol, then restart Tally"}});
}

}  // namespace parlevo
