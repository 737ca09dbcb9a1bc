// Asking the system's service manager about our service and to start it.
#pragma once

#include <string>
#include <string_view>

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

}  // namespace parlevo::platform
