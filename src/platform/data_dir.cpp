#include "platform/data_dir.hpp"

#include <cstdlib>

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

}  // namespace parlevo::platform
