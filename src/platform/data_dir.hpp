// The folder that holds every file the service keeps.
#pragma once

#include <optional>
#include <string>

#include "base/error.hpp"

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

// Creates the data directory with its missing parents, each created folder with mode 0755
// whatever the file-creation mask, and takes group and other write away from the data directory
// if it exists already, since the service trusts what it finds there. Folders that existed
// above it are left as they are. Error: "mkdir %s: %s".
Status CreateDataDir(const std::string& dir);

}  // namespace parlevo::platform
