// Internal: the host's service dispatcher behind svc::Run.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.hpp"
#include "platform/service.hpp"

namespace parlevo::svc::internal {

// Connects to the Service Control Manager and runs a serviceHandler for name until the service
// stops. The error is the dispatcher's own, not yet wrapped.
Status Dispatch(std::string_view name, App& app, platform::EventLog& log);

// Reports the running service stopped with win32_exit_code; nothing before Dispatch has
// registered it, nor on a host without a Service Control Manager.
void ReportStopped(uint32_t win32_exit_code);

}  // namespace parlevo::svc::internal
