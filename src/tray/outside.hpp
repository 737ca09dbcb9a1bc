// The outside addresses the tray talks to: two internet probes, the release server and the
// issue-report endpoint. Each is a build setting that an environment variable overrides, so tests
// and demos point them at servers of their own on 127.0.0.1.
#pragma once

#include <string>
#include <vector>

namespace parlevo::tray {

struct OutsideAddresses {
  // Full URLs asked with HEAD, in turn (PARLEVO_WEB_PROBES, comma separated).
  std::vector<std::string> probe_urls;
  // Base URL of the release server; the manifest is at <base>/updates/manifest.json
  // (PARLEVO_RELEASE_URL).
  std::string release_base;
  // Base URL of the issue-report endpoint; reports go to <base>/functions/v1/report-issue
  // (PARLEVO_ISSUE_URL).
  std::string issue_base;
  // PEM file of the authorities trusted for HTTPS; empty: the system's (PARLEVO_CA_FILE).
  std::string ca_file;
};

// The build settings with the environment's overrides applied.
OutsideAddresses LoadOutsideAddresses();

}  // namespace parlevo::tray
