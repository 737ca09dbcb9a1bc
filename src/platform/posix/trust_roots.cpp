#include "platform/trust_roots.hpp"

namespace parlevo::platform {

std::vector<std::string> SystemRootCertificates() { return {}; }

}  // namespace parlevo::platform
