// Finding the Tally installations on this PC: the folders that hold tally.exe, from the override
// variable, Tally's registry keys, the Program Files folders and the system drive.
#pragma once

#include <string>
#include <vector>

#include "base/error.hpp"

namespace parlevo::tally {

inline constexpr Sentinel ErrTallyNotFound{"tally: TallyPrime installation not found"};

// One detected installation. The installer helper prints these as JSON with the field names as
// keys.
struct Install {
  std::string InstallDir;  // the folder that holds tally.exe, as found
  std::string IniPath;     // InstallDir joined with "tally.ini", whether or not it exists yet
  std::string Version;     // left empty by detection
};

// Every installation, in search order, each folder once; ErrTallyNotFound when there is none.
// Reads the environment and the machine registry on every call.
Result<std::vector<Install>> Detect();

// The search steps, in the order Detect uses them. PARLEVO_TALLY_DIR, when set and not empty, is
// the only candidate; otherwise the registry's values, then the Program Files roots, then the
// system drive.
std::vector<std::string> candidateDirs();
std::vector<std::string> registryCandidates();
std::vector<std::string> programFilesRoots();
// Keeps the first record of each folder (compared as normalised paths), in order.
std::vector<Install> dedupeInstalls(const std::vector<Install>& installs);

}  // namespace parlevo::tally
