#include "platform/testing/temp_env.hpp"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace parlevo::platform::testing {

TempEnv::TempEnv() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "parlevo-test-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  Set("PARLEVO_REGISTRY_DIR", registry_dir());
  Set("ProgramData", dir_ + "/programdata");
}

TempEnv::~TempEnv() {
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
    else ::unsetenv(it->first.c_str());
  }
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

void TempEnv::Set(const char* name, std::optional<std::string> value) {
  const char* old = std::getenv(name);
  saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  if (value) ::setenv(name, value->c_str(), 1);
  else ::unsetenv(name);
}

}  // namespace parlevo::platform::testing
