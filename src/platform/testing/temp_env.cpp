#include "platform/testing/temp_env.hpp"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <random>
#include <stdexcept>

#include "platform/env.hpp"

namespace parlevo::platform::testing {

TempEnv::TempEnv() {
  std::random_device rd;
  std::uniform_int_distribution<uint32_t> pick;
  for (int tries = 0; tries < 100 && dir_.empty(); ++tries) {
    char name[32];
    std::snprintf(name, sizeof(name), "parlevo-test-%08x", pick(rd));
    const std::filesystem::path p = std::filesystem::temp_directory_path() / name;
    std::error_code ec;
    if (std::filesystem::create_directory(p, ec)) dir_ = p.generic_string();
  }
  if (dir_.empty()) throw std::runtime_error("cannot create a temporary folder");
  Set("PARLEVO_REGISTRY_DIR", registry_dir());
  Set("ProgramData", dir_ + "/programdata");
}

TempEnv::~TempEnv() {
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) (void)platform::Setenv(it->first.c_str(), it->second);
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

void TempEnv::Set(const char* name, std::optional<std::string> value) {
  saved_.emplace_back(name, platform::Getenv(name));
  (void)platform::Setenv(name, value);
}

}  // namespace parlevo::platform::testing
