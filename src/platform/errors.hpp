// Error kinds that the platform layer reports, with the texts Windows uses for them, so callers
// can tell "missing" from "denied" the same way on every host.
#pragma once

#include "base/error.hpp"

namespace parlevo::platform {

// A registry key or value, a file or a program that does not exist (Windows error 2).
inline constexpr Sentinel ErrNotFound{"The system cannot find the file specified."};
// The caller lacks the right (Windows error 5): writing the machine hive as another user, starting
// a service without the right to.
inline constexpr Sentinel ErrAccessDenied{"Access is denied."};
// A registry value exists but holds another type than the one asked for.
inline constexpr Sentinel ErrUnexpectedType{"unexpected key value type"};
// An operation on a key handle whose key was deleted after it was opened (Windows error 1018).
inline constexpr Sentinel ErrKeyDeleted{
    "Illegal operation attempted on a registry key that has been marked for deletion."};
// A named mutex already held by another owner (Windows error 183).
inline constexpr Sentinel ErrAlreadyExists{"Cannot create a file when that file already exists."};
// Service control: the service is not installed (Windows error 1060).
inline constexpr Sentinel ErrServiceNotInstalled{
    "The specified service does not exist as an installed service."};

}  // namespace parlevo::platform
