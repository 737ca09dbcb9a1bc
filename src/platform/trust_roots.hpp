// The root certificates the system trusts, for TLS code that checks servers itself.
#pragma once

#include <string>
#include <vector>

namespace parlevo::platform {

// DER-encoded roots from the system's own certificate store (Windows' "ROOT" store). Empty on
// POSIX, where the TLS library's default paths are the system's store. Never fails: a store that
// cannot be opened gives no roots, and servers are then refused, not trusted.
std::vector<std::string> SystemRootCertificates();

}  // namespace parlevo::platform
