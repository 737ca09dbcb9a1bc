// Names the calling thread, so that tools and tests can tell the service's background tasks apart.
#pragma once

#include <string_view>

namespace parlevo::platform {

// At most 15 characters are kept on POSIX systems. Failures are ignored.
void SetCurrentThreadName(std::string_view name);

}  // namespace parlevo::platform
