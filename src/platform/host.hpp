// Facts about the running program and its files that differ between Windows and POSIX hosts.
#pragma once

#include <string>

#include "base/error.hpp"

namespace parlevo::platform {

#ifdef _WIN32
inline constexpr bool kIsWindows = true;
inline constexpr char kPathListSeparator = ';';  // between the folders of PATH
inline constexpr const char* kExecutableSuffix = ".exe";
#else
inline constexpr bool kIsWindows = false;
inline constexpr char kPathListSeparator = ':';
inline constexpr const char* kExecutableSuffix = "";
#endif

// The absolute path of the running program's executable file.
Result<std::string> ExecutablePath();

// True when path is a file marked read-only: the read-only attribute on Windows, no write
// permission for anyone on POSIX. Such a file is left alone even by a user who could override
// the mark (an administrator, root). False when path does not exist.
bool IsReadOnlyFile(const std::string& path);

// True when path is a regular file this process may run (on Windows, any regular file: the
// system decides by its contents when it starts).
bool IsExecutableFile(const std::string& path);

}  // namespace parlevo::platform
