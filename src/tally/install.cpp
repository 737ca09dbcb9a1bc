/*
 * Finds folders that hold tally.exe and makes an Install of each. Detect takes the ordered list
 * from candidateDirs, keeps the folders where the program exists and drops repeats last. The
 * candidates are unchecked guesses until then and may repeat or not exist. Their order matters,
 * because the first spelling found for a folder is the one reported.
 */
#include "tally/install.hpp"

#include <filesystem>
#include <set>

#include "platform/env.hpp"
#include "platform/registry.hpp"
#include "tally/ini.hpp"
#include "tally/ini_path.hpp"

namespace parlevo::tally {
namespace {

// An unset variable and an empty one both come back as empty text, so callers need one test only.
std::string NonEmptyEnv(const char* name) {
  auto v = platform::Getenv(name);
  return v ? *v : std::string();
}

// Where Tally's installers record their folder, in the order they are trusted.
struct RegistrySpot {
  const char* key;
  const char* value;
};
constexpr RegistrySpot kRegistrySpots[] = {
    {"SOFTWARE\\TallyPrime", "InstallPath"},
    {"SOFTWARE\\TallyPrime", "Path"},
    {"SOFTWARE\\WOW6432Node\\TallyPrime", "InstallPath"},
    {"SOFTWARE\\Tally Solutions Pvt. Ltd.\\Tally", "InstallPath"},
    {"SOFTWARE\\WOW6432Node\\Tally Solutions Pvt. Ltd.\\Tally", "InstallPath"},
};

}  // namespace

std::vector<std::string> registryCandidates() {
  std::vector<std::string> out;
  for (const RegistrySpot& spot : kRegistrySpots) {
    auto key = platform::RegistryKey::Open(platform::Hive::kLocalMachine, spot.key, platform::Access::kRead,
                                           platform::View::k64);
    // The 32-bit view is tried only when the key can't be opened in the 64-bit one; a missing
    // value does not lead to a second try.
    if (!key) {
      key = platform::RegistryKey::Open(platform::Hive::kLocalMachine, spot.key, platform::Access::kRead,
                                        platform::View::k32);
    }
    if (!key) continue;
    auto value = key->GetString(spot.value);
    if (value && !value->empty()) out.push_back(*value);
  }
  return out;
}

std::vector<std::string> programFilesRoots() {
  std::vector<std::string> out;
  // Two of these often name the same folder; dedupeInstalls removes the repeats later.
  for (const char* name : {"ProgramFiles", "ProgramFiles(x86)", "ProgramW6432"}) {
    std::string v = NonEmptyEnv(name);
    if (!v.empty()) out.push_back(v);
  }
  return out;
}

std::vector<std::string> candidateDirs() {
  if (std::string dir = NonEmptyEnv("PARLEVO_TALLY_DIR"); !dir.empty()) return {dir};
  std::vector<std::string> out = registryCandidates();
  for (const std::string& root : programFilesRoots()) {
    out.push_back(JoinPath(root, "TallyPrime"));
    out.push_back(JoinPath(JoinPath(root, "Tally Solutions"), "TallyPrime"));
    out.push_back(JoinPath(root, "Tally.ERP9"));
  }
  if (std::string drive = NonEmptyEnv("SystemDrive"); !drive.empty()) {
    // "C:" without a separator means the current folder of that drive, so joining would give
    // "C:TallyPrime" and not "C:\TallyPrime".
    std::string root = drive + static_cast<char>(std::filesystem::path::preferred_separator);
    out.push_back(JoinPath(root, "TallyPrime"));
    out.push_back(JoinPath(root, "Tally"));
  }
  return out;
}

std::vector<Install> dedupeInstalls(const std::vector<Install>& installs) {
  std::vector<Install> out;
  std::set<std::string> seen;
  // The normalised path serves only as the key, so "C:\X\" and "c:/x" count as one while the
  // record keeps its own spelling.
  for (const Install& in : installs)
    if (seen.insert(normalizePath(in.InstallDir)).second) out.push_back(in);
  return out;
}

Result<std::vector<Install>> Detect() {
  std::vector<Install> found;
  for (const std::string& dir : candidateDirs()) {
    if (fileExists(JoinPath(dir, "tally.exe"))) found.push_back({.InstallDir = dir, .IniPath = JoinPath(dir, "tally.ini")});
  }
  if (found.empty()) return Fail(ErrTallyNotFound);
  return dedupeInstalls(found);
}

}  // namespace parlevo::tally
