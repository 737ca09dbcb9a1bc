/*
 * Fills in the outside addresses, taking each from its environment variable or else from the value
 * built in. The probe list is split at commas, and base URLs lose their trailing slashes so that a
 * path can be appended.
 */
#include "tray/outside.hpp"

#include <cstdlib>

// The defaults come from the build (CMake cache settings of the same names).
#if !defined(PARLEVO_WEB_PROBES_DEFAULT) || !defined(PARLEVO_RELEASE_URL_DEFAULT) || !defined(PARLEVO_ISSUE_URL_DEFAULT)
#error "the build must define the outside addresses"
#endif

namespace parlevo::tray {
namespace {

// A variable set to an empty string counts as unset.
std::string Setting(const char* env, const char* def) {
  const char* v = std::getenv(env);
  return v != nullptr && *v != '\0' ? v : def;
}

std::string WithoutTrailingSlash(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

OutsideAddresses LoadOutsideAddresses() {
  OutsideAddresses a;
  const std::string probes = Setting("PARLEVO_WEB_PROBES", PARLEVO_WEB_PROBES_DEFAULT);
  // Empty items are dropped: "a,,b" gives a and b, and the loop ends when start reaches 5, past
  // the size of 4.
  for (size_t start = 0; start <= probes.size();) {
    size_t end = probes.find(',', start);
    if (end == std::string::npos) end = probes.size();
    if (end > start) a.probe_urls.push_back(probes.substr(start, end - start));
    start = end + 1;
  }
  a.release_base = WithoutTrailingSlash(Setting("PARLEVO_RELEASE_URL", PARLEVO_RELEASE_URL_DEFAULT));
  a.issue_base = WithoutTrailingSlash(Setting("PARLEVO_ISSUE_URL", PARLEVO_ISSUE_URL_DEFAULT));
  a.ca_file = Setting("PARLEVO_CA_FILE", "");
  return a;
}

}  // namespace parlevo::tray
