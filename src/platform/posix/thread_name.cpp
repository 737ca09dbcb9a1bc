/*
 * Names the calling thread, cut to the 15 bytes Linux allows before the terminating NUL.
 */
#include "platform/thread_name.hpp"

#include <pthread.h>

#include <string>

namespace parlevo::platform {

void SetCurrentThreadName(std::string_view name) {
  // A longer name would be refused whole, and the copy supplies the NUL that a string_view may
  // lack.
  std::string n(name.substr(0, 15));
  (void)pthread_setname_np(pthread_self(), n.c_str());
}

}  // namespace parlevo::platform
