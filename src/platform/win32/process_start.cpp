#include "platform/process_start.hpp"

namespace parlevo::platform {

// No SIGPIPE: a write to a closed pipe already fails with an error.
void IgnoreBrokenPipe() {}

// New files and folders inherit the ACL of their parent (ProgramData's is the right one).
void RestrictNewFileModes() {}

}  // namespace parlevo::platform
