// Settings that every program of ours makes for its own process before doing anything else.
#pragma once

namespace parlevo::platform {

// A write to a pipe or socket whose reader has gone (a closed log pipe, a client that hung up)
// fails with an error instead of ending the process. POSIX ignores SIGPIPE; Windows has no such
// signal.
void IgnoreBrokenPipe();

// Files and folders that this process creates are not writable by other users, whatever
// file-creation mask it inherited: the mask gains group and other write. A stricter mask stays
// as it is. Windows folders take their rights from the parent folder; nothing changes there.
void RestrictNewFileModes();

}  // namespace parlevo::platform
