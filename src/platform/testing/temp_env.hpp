// Test helper: a private temporary folder with the registry and the data directory inside it.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace parlevo::platform::testing {

// Creates a fresh folder and points PARLEVO_REGISTRY_DIR (<dir>/registry) and ProgramData
// (<dir>/programdata) at it; restores both variables and removes the folder on destruction.
class TempEnv {
 public:
  TempEnv();
  ~TempEnv();
  TempEnv(const TempEnv&) = delete;
  TempEnv& operator=(const TempEnv&) = delete;

  const std::string& dir() const { return dir_; }
  std::string registry_dir() const { return dir_ + "/registry"; }
  // Sets name to value (or unsets it) until destruction.
  void Set(const char* name, std::optional<std::string> value);

 private:
  std::string dir_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace parlevo::platform::testing
