#include "platform/service_dispatch.hpp"

namespace parlevo::svc::internal {

Status Dispatch(std::string_view, App&, platform::EventLog&) {
  // There is no Service Control Manager here; systemd runs the program in the foreground.
  return Fail("The service process could not connect to the service controller.");
}

void ReportStopped(uint32_t) {}

}  // namespace parlevo::svc::internal
