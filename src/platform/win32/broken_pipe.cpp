/*
 * Reports success without doing anything, as Windows has no SIGPIPE.
 */
#ifdef _WIN32
#include "platform/broken_pipe.hpp"

namespace parlevo::platform {

Status IgnoreBrokenPipe() { return Ok(); }

}  // namespace parlevo::platform
#endif  // _WIN32
