// The folder that holds every file the service keeps.
#pragma once

#include <optional>
#include <string>

namespace parlevo::platform {

// The environment that decides the data directory; DataDir fills it from the process.
struct DataDirInputs {
  std::optional<std::string> program_data;    // ProgramData
  bool windows = false;
  bool root = false;                          // effective user is root (POSIX)
  std::optional<std::string> xdg_state_home;  // XDG_STATE_HOME
  std::string home;                           // the user's home folder
};

// ProgramData joined with "Parlevox" when ProgramData is set and not empty; otherwise
// C:\ProgramData\Parlevox on Windows, /var/lib/parlevox for root and
// $XDG_STATE_HOME/parlevox (default ~/.local/state/parlevox) for other users.
std::string DataDirFor(const DataDirInputs& in);
// DataDirFor with this process's environment.
std::string DataDir();

}  // namespace parlevo::platform
