#include "platform/testing/temp_env.hpp"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <system_error>

#include "platform/env.hpp"
#include "platform/testing/host.hpp"

namespace parlevo::platform::testing {

std::string MakeTempDir(const std::string& prefix) {
  namespace fs = std::filesystem;
  std::random_device rd;
  const fs::path base = fs::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    // Eight hex digits and the terminator: 0x2a becomes "0000002a".
    char name[9];
    std::snprintf(name, sizeof name, "%08x", static_cast<unsigned>(rd()));
    fs::path p = base / (prefix + name);
    std::error_code ec;
    // create_directory says false when the name was taken: then another name.
    if (fs::create_directory(p, ec)) {
      fs::permissions(p, fs::perms::owner_all, fs::perm_options::replace, ec);
      return p.generic_string();
    }
    // An error ends the search at once; only a name already taken leads to another attempt.
    if (ec) throw std::runtime_error("create " + p.string() + ": " + ec.message());
  }
  throw std::runtime_error("no free temporary folder name under " + base.string());
}

TempEnv::TempEnv() {
  dir_ = MakeTempDir("parlevo-test-");
  registry_key_ = "Software\\ParlevoxTest\\" + std::filesystem::path(dir_).filename().string();
  Set("PARLEVO_REGISTRY_DIR", registry_dir());
  Set("PARLEVO_REGISTRY_KEY", registry_key_);
  Set("ProgramData", (std::filesystem::path(dir_) / "programdata").string());
}

TempEnv::~TempEnv() {
  // Newest first, because a variable may have been set more than once: after BreakRegistry,
  // PARLEVO_REGISTRY_DIR has two records, and the older one, with the value from before this
  // object, must be applied last.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) SetEnv(it->first.c_str(), it->second);
  RemoveRegistryStandIn(registry_key_);
  RemoveRegistryStandIn(broken_key_);
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

void TempEnv::BreakRegistry() {
  const std::string file = dir_ + "/not-a-folder";
  if (std::FILE* f = std::fopen(file.c_str(), "w")) std::fclose(f);
  Set("PARLEVO_REGISTRY_DIR", file);
  // A sibling of registry_key_, not a child, so the destructor removes it separately.
  broken_key_ = registry_key_ + "-unwritable";
  MakeUnwritableRegistryStandIn(broken_key_);
  Set("PARLEVO_REGISTRY_KEY", broken_key_);
}

void TempEnv::Set(const char* name, std::optional<std::string> value) {
  const char* old = std::getenv(name);
  // An unset variable is saved as nullopt, so that restoring removes it instead of leaving it
  // empty.
  saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  SetEnv(name, value);
}

}  // namespace parlevo::platform::testing
