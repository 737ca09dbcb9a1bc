#include "platform/data_dir.hpp"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "platform/env.hpp"

namespace parlevo::platform {
namespace {

// Joins like the host's path rules: one separator, none doubled, the root kept.
std::string Join(std::string dir, std::string_view name, char sep) {
  while (dir.size() > 1 && (dir.back() == '/' || (sep == '\\' && dir.back() == '\\'))) dir.pop_back();
  if (!dir.empty() && dir.back() != sep && dir.back() != '/') dir.push_back(sep);
  dir.append(name);
  return dir;
}

}  // namespace

std::string DataDirFor(const DataDirInputs& in) {
  const char sep = in.windows ? '\\' : '/';
  if (in.program_data && !in.program_data->empty()) return Join(*in.program_data, "Parlevox", sep);
  if (in.windows) return "C:\\ProgramData\\Parlevox";
  if (in.root) return "/var/lib/parlevox";
  // Relative values are ignored, as the XDG rules ask.
  if (in.xdg_state_home && !in.xdg_state_home->empty() && in.xdg_state_home->front() == '/')
    return Join(*in.xdg_state_home, "parlevox", '/');
  return Join(Join(in.home, ".local/state", '/'), "parlevox", '/');
}

std::string DataDir() {
  DataDirInputs in{.program_data = Getenv("ProgramData")};
#ifdef _WIN32
  in.windows = true;
#else
  in.root = IsRoot();
  in.xdg_state_home = Getenv("XDG_STATE_HOME");
  in.home = HomeDir();
#endif
  return DataDirFor(in);
}

Status CreateDataDir(const std::string& dir) {
  namespace fs = std::filesystem;
  constexpr auto kDirMode = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec;
  auto failed = [&](const std::error_code& ec) { return Fail("mkdir " + dir + ": " + ec.message()); };
  std::error_code ec;
  const fs::path target = fs::path(dir).lexically_normal();
  fs::path at;
  for (const fs::path& part : target) {
    at /= part;
    if (part.empty() || at == at.root_path()) continue;
    if (fs::is_directory(at, ec)) continue;
    const bool created = fs::create_directory(at, ec);
    if (ec) return failed(ec);
    if (!created) continue;  // made by someone else meanwhile
    // The mode given to mkdir is cut by the mask; set it afterwards so the mask cannot widen it.
    fs::permissions(at, kDirMode, fs::perm_options::replace, ec);
    if (ec) return failed(ec);
  }
  if (!fs::is_directory(target, ec)) return failed(ec ? ec : std::make_error_code(std::errc::not_a_directory));
  // Best effort: a folder that belongs to another user cannot be changed, and need not be.
  fs::permissions(target, fs::perms::group_write | fs::perms::others_write, fs::perm_options::remove, ec);
  return Ok();
}

}  // namespace parlevo::platform
