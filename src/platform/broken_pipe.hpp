// Writing to a connection the peer (or a deadline) has closed must fail with an error, not end
// the process: POSIX raises SIGPIPE there by default, Windows never does.
#pragma once

#include "base/error.hpp"

namespace parlevo::platform {

// Makes such writes fail with an error for the rest of the process's life.
Status IgnoreBrokenPipe();

}  // namespace parlevo::platform
