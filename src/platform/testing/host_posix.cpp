/*
 * Implements the host helpers with plain POSIX calls; the registry and Wine helpers have nothing
 * to do.
 */
#include <signal.h>

#include <cerrno>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/testing/host.hpp"

namespace parlevo::platform::testing {

void SetEnv(const char* name, const std::optional<std::string>& value) {
  if (value) ::setenv(name, value->c_str(), 1);
  else ::unsetenv(name);
}

void SetTimeZone(const std::string& tz) {
  SetEnv("TZ", tz);
  ::tzset();
}

// Signal 0 only checks for existence. An error other than ESRCH, such as EPERM, still means the
// process exists; 0 and negative values would address process groups.
bool ProcessRunning(int pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno != ESRCH); }

std::string MakeDirectoryLink(const std::string& target, const std::string& link) {
  if (::symlink(target.c_str(), link.c_str()) == 0) return "";
  return std::strerror(errno);
}

void RemoveRegistryStandIn(const std::string&) {}

void MakeUnwritableRegistryStandIn(const std::string&) {}

bool UnderWine() { return false; }

}  // namespace parlevo::platform::testing
