#include "platform/process_start.hpp"

namespace parlevo::platform {

// New files and folders inherit the ACL of their parent (ProgramData's is the right one).
void RestrictNewFileModes() {}

}  // namespace parlevo::platform
