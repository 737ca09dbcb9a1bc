// Test helpers for the process environment and the local time zone, on every host. They sit
// below base (no dependency), so base's own tests can use them.
#pragma once

#include <optional>
#include <string>

namespace parlevo::platform::testing {

// Sets name to value, or removes it when value is std::nullopt, for this process and the programs
// it starts; the C library's getenv sees the change too. On Windows the C library cannot hold an
// empty value: getenv reads "" as unset there.
void SetEnv(const char* name, const std::optional<std::string>& value);

// Makes the C library's local time zone tz, a POSIX zone string that Windows reads too, such as
// "UTC" or "IST-5:30" (five and a half hours east of UTC, no daylight saving).
void SetTimeZone(const std::string& tz);

// True while a process with this ID runs (or has ended but is not yet reaped on POSIX).
bool ProcessRunning(int pid);

// Makes link a symbolic link to the folder target. Returns "" on success, else the reason (a
// Windows host may refuse links to users without the right).
std::string MakeDirectoryLink(const std::string& target, const std::string& link);

// Deletes a key under HKEY_CURRENT_USER with everything below it: the stand-in registry that
// TempEnv gives each test on Windows. Nothing to do on POSIX, where the registry is files.
void RemoveRegistryStandIn(const std::string& key);

// Creates key under HKEY_CURRENT_USER as a volatile key, under which Windows creates no lasting
// sub-key: a stand-in registry where opening any key for writing fails. Nothing to do on POSIX.
void MakeUnwritableRegistryStandIn(const std::string& key);

// True when this Windows program runs under Wine rather than Windows; false on POSIX.
bool UnderWine();

}  // namespace parlevo::platform::testing
