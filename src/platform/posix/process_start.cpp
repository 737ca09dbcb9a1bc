/*
 * Stops new files from being writable by group or others.
 */
#include "platform/process_start.hpp"

#include <sys/stat.h>

namespace parlevo::platform {

void RestrictNewFileModes() {
  // The umask can only be read by setting it, hence two calls.
  const mode_t old = ::umask(0);
  ::umask(old | S_IWGRP | S_IWOTH);
}

}  // namespace parlevo::platform
