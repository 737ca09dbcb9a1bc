// Whether the service's self-heal may patch a tally.ini. Re-adding our TDL lines every round
// would fight a user who removed them because our TDL made TallyPrime crash: when the newest
// fatal block of an installation's tallyerr.log involves our TDL files, patching that
// installation stops until our TDL files change (a fixed release) or the user asks for it again.
// The state is kept in a JSON file, so that a restart does not patch a crashing TDL back in.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "tally/install.hpp"
#include "tally/tdl_diag.hpp"

namespace parlevo::tally {

// Whether err involves our TDL files: one of its lines names one of the files, or the symbol it
// could not find is one that our TDL text uses.
bool InvolvesOurTDL(const TDLError& err, const std::vector<std::string>& tdl_files);

// THREAD-SAFETY: every method may be called from any thread (the self-heal task checks, the API
// reads and resumes).
class IniGuard {
 public:
  explicit IniGuard(std::string state_path);

  struct Decision {
    bool patch = true;
    bool paused_now = false;   // this check stopped patching
    bool resumed_now = false;  // this check started patching again (the TDL files changed)
    std::optional<TDLError> error;  // the block that stopped it
  };
  // One installation's round: reads its tallyerr.log and our TDL files.
  Decision Check(const Install& install, const std::vector<std::string>& tdl_files);
  // The user's request: every paused installation is patched again from the next round on; the
  // blocks that paused them no longer count.
  void Resume();
  // {"paused": bool, "installs": [{"ini", "paused", "symbol", "detail", "when", "since", "reason"}]}
  json::Ordered State() const;

 private:
  struct Entry {
    bool paused = false;
    std::string block;         // identity of the block that paused it
    std::string fingerprint;   // our TDL files when it paused
    std::string acknowledged;  // a block that no longer pauses (resumed past it)
    std::string symbol, detail, when, since;
  };
  void saveLocked() const;

  const std::string path_;
  mutable std::mutex mu_;
  std::map<std::string, Entry> entries_;  // by ini path; guarded by mu_
};

// The text every pause is explained with, in the log and the dashboard.
inline constexpr std::string_view kIniGuardReason =
    "the newest fatal error in tallyerr.log involves our TDL; tally.ini is not patched again until our TDL "
    "files change or you ask for it";

}  // namespace parlevo::tally
