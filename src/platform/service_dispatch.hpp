// Internal: the host's service dispatcher behind svc::Run.
#pragma once

#include <string_view>

#include "base/error.hpp"
#include "platform/service.hpp"

namespace parlevo::svc::internal {

// Connects to the Service Control Manager and runs a serviceHandler for name until the service
// stops. The error is the dispatcher's own, not yet wrapped.
Status Dispatch(std::string_view name, App& app, platform::EventLog& log);

}  // namespace parlevo::svc::internal
