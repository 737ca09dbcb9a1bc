/*
 * Loads and saves a node's cluster settings as cluster.json in the data directory, and lists the
 * machine's local IPv4 addresses. Mode passes through NormalMode on both load and save, so callers
 * of LoadConfig and readers of the file see only a known mode.
 */
#include "cluster/config.hpp"

#include <filesystem>

#include "base/file.hpp"
#include "base/json.hpp"
#include "base/strings.hpp"
#include "platform/env.hpp"
#include "platform/net.hpp"

namespace parlevo::cluster {
namespace {

constexpr std::string_view kDefaultRouteProbe = "8.8.8.8";

std::string ConfigPath(const std::string& data_dir) {
  return PathText(U8Path(data_dir) / "cluster.json");
}

}  // namespace

std::string Config::NormalMode() const {
  // Case and surrounding whitespace are ignored; an unrecognised value falls back to standalone
  // instead of failing.
  std::string m = ASCIILower(TrimASCIISpace(Mode));
  if (m == kModeHub || m == kModeSpoke) return m;
  return std::string(kModeStandalone);
}

Config LoadConfig(const std::string& data_dir) {
  Config c;
  auto text = ReadFile(ConfigPath(data_dir));
  if (text) {
    auto j = json::Parse(*text);
    if (j && j->is_object()) {
      // Parsing fills a scratch object, so one failed field leaves c at its defaults rather than
      // half filled.
      Config read;
      if (json::GetString(*j, "mode", &read.Mode) && json::GetString(*j, "hub_host", &read.HubHost) &&
          json::GetString(*j, "cluster_secret", &read.ClusterSecret) && json::GetString(*j, "spoke_id", &read.SpokeID))
        c = std::move(read);
    }
  }
  c.Mode = c.NormalMode();
  return c;
}

Status SaveConfig(const std::string& data_dir, Config config) {
  json::Ordered j = json::Ordered::object();
  j["mode"] = config.NormalMode();
  // Empty fields are left out of the file.
  if (!config.HubHost.empty()) j["hub_host"] = config.HubHost;
  if (!config.ClusterSecret.empty()) j["cluster_secret"] = config.ClusterSecret;
  if (!config.SpokeID.empty()) j["spoke_id"] = config.SpokeID;
  // Mode 0600 limits the file to its owner, since it can hold the cluster secret.
  return WriteFileAtomic(ConfigPath(data_dir), json::EncodeIndent(j), 0600);
}

std::vector<std::string> getLocalIPs() {
  // The environment variable overrides the default probe address.
  std::string probe = platform::Getenv("PARLEVO_ROUTE_PROBE").value_or(std::string(kDefaultRouteProbe));
  return platform::LocalIPv4Addresses(probe);
}

}  // namespace parlevo::cluster
