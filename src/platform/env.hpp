// Small helpers over the process environment and user, shared by the platform implementations.
#pragma once

#include <optional>
#include <string>

namespace parlevo::platform {

// The variable's value, or nothing when it is unset.
std::optional<std::string> Getenv(const char* name);
// Sets the variable for this process and the programs it starts, or unsets it when value is
// nothing. Not thread-safe against other readers of the environment. False when refused.
bool Setenv(const char* name, const std::optional<std::string>& value);
// True when the effective user is root (never on Windows).
bool IsRoot();
// The user's home folder: HOME, else the password database, else "/".
std::string HomeDir();

}  // namespace parlevo::platform
