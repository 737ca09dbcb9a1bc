// Asking the system's service manager about our service and to start it.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "platform/errors.hpp"

namespace parlevo::platform {

// Whether the Service Control Manager started this process (always false on POSIX).
Result<bool> IsWindowsService();

// The systemd unit that stands for a Windows service name: "parlevox.service" for the product's
// "ParlevoxConnector"; otherwise the words of the mixed-case name in lower case joined by hyphens
// ("PrintSpooler" is "print-spooler.service").
std::string SystemdUnitName(std::string_view service);

// Starts the named service; a running service counts as started. Errors: ErrAccessDenied when the
// caller may not start services, ErrServiceNotInstalled when there is no such service; others
// carry the service manager's text. On POSIX this is `systemctl start <unit>`.
Status StartService(const Context& ctx, std::string_view name);
// Whether the named service is running now (`systemctl is-active` on POSIX).
Result<bool> QueryServiceRunning(const Context& ctx, std::string_view name);

// What the service manager does when the service's process ends without being stopped: start it
// again after restart_after (each time), and count failures afresh after reset_after. Also a
// stop with a non-zero exit code counts as such an end. POSIX: the unit file says this; nothing
// is changed and the call succeeds.
struct ServiceRecovery {
  std::chrono::seconds restart_after{5};
  std::chrono::seconds reset_after{std::chrono::hours(24)};
};
Status SetServiceRecovery(std::string_view name, const ServiceRecovery& recovery);

// Lets the users of an interactive session start (and query) this one service, as the tray's
// watchdog does without elevation; administrators and the system keep their full rights. POSIX:
// not available.
Status AllowInteractiveStart(std::string_view name);

// The "NAME=value" entries of the service's own environment in its configuration (the service
// key's Environment value), in order; none when it has none. POSIX: none (the unit file holds
// them, and systemd applies them).
Result<std::vector<std::string>> ServiceEnvironment(std::string_view name);

}  // namespace parlevo::platform
