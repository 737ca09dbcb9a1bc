// Settings that a program makes for its own process before doing anything else (see also
// broken_pipe.hpp).
#pragma once

namespace parlevo::platform {

// Files and folders that this process creates are not writable by other users, whatever
// file-creation mask it inherited: the mask gains group and other write. A stricter mask stays
// as it is. Windows folders take their rights from the parent folder; nothing changes there.
void RestrictNewFileModes();

}  // namespace parlevo::platform
