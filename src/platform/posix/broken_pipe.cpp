/*
 * Ignores SIGPIPE process-wide, so writes to a broken pipe return EPIPE.
 */
#include "platform/broken_pipe.hpp"

#include <signal.h>

namespace parlevo::platform {

Status IgnoreBrokenPipe() {
  if (::signal(SIGPIPE, SIG_IGN) == SIG_ERR) return Fail("ignore SIGPIPE failed");
  return Ok();
}

}  // namespace parlevo::platform
