// Test helper: a private temporary folder with the registry and the data directory inside it.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace parlevo::platform::testing {

// Creates a fresh folder and points ProgramData at <dir>/programdata and the registry at a store
// of this object's own: on POSIX PARLEVO_REGISTRY_DIR (<dir>/registry); on Windows
// PARLEVO_REGISTRY_KEY, a key under HKEY_CURRENT_USER that stands in for every hive, so test
// programs running side by side never meet in the machine's keys. On destruction restores the
// variables it changed and removes the folder and the stand-in key.
class TempEnv {
 public:
  TempEnv();
  ~TempEnv();
  TempEnv(const TempEnv&) = delete;
  TempEnv& operator=(const TempEnv&) = delete;

  // The folder, with forward slashes on every host ("C:/users/.../parlevo-test-1a2b3c4d").
  const std::string& dir() const { return dir_; }
  std::string registry_dir() const { return dir_ + "/registry"; }  // POSIX
  // The stand-in registry key under HKEY_CURRENT_USER (Windows).
  const std::string& registry_key() const { return registry_key_; }
  // Sets name to value (or unsets it) until destruction.
  void Set(const char* name, std::optional<std::string> value);
  // Points the registry at a store where no key can be created or opened for writing, on every
  // host: a file where the POSIX store's folder should be, a volatile stand-in key on Windows.
  void BreakRegistry();

 private:
  std::string dir_;
  std::string registry_key_;
  std::string broken_key_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Creates a new folder named prefix plus random letters in the system's temporary folder and
// returns its path with forward slashes; throws when that fails.
std::string MakeTempDir(const std::string& prefix);

}  // namespace parlevo::platform::testing
