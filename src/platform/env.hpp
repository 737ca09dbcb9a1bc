// Small helpers over the process environment and user, shared by the platform implementations.
#pragma once

#include <optional>
#include <string>

namespace parlevo::platform {

// The variable's value, or nothing when it is unset.
std::optional<std::string> Getenv(const char* name);
// True when the effective user is root (never on Windows).
bool IsRoot();
// The user's home folder: HOME, else the password database, else "/".
std::string HomeDir();

}  // namespace parlevo::platform
