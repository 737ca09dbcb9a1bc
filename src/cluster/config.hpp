// The cluster configuration file cluster.json and the PC's LAN addresses.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace parlevo::cluster {

inline constexpr std::string_view kModeStandalone = "standalone";
inline constexpr std::string_view kModeHub = "hub";
inline constexpr std::string_view kModeSpoke = "spoke";

inline constexpr int kHubPort = 8377;        // the hub server's TCP port
inline constexpr int kDiscoveryPort = 8378;  // UDP announcements

// The mode, hub and secret of this PC as the user last chose them.
struct Config {
  std::string Mode;           // always written in normal form
  std::string HubHost;        // IPv4 address or host name of the hub; spokes only
  std::string ClusterSecret;  // 64 lower-case hex digits from pairing; spokes only
  std::string SpokeID;        // "spoke_id": this spoke's name at its hub, given at pairing; spokes only

  // "hub" and "spoke" (after trimming and lower-casing) stay; anything else is "standalone".
  std::string NormalMode() const;
};

// Never fails: a missing, unreadable or malformed file reads as standalone with no host or secret.
Config LoadConfig(const std::string& data_dir);
// Writes cluster.json (mode in normal form, owner read/write only), replacing the file.
Status SaveConfig(const std::string& data_dir, Config config);

// The PC's IPv4 LAN addresses, the preferred outbound one first (see platform::LocalIPv4Addresses).
// The route probe is a public address that is never contacted; PARLEVO_ROUTE_PROBE replaces it.
std::vector<std::string> getLocalIPs();

}  // namespace parlevo::cluster
