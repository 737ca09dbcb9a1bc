#include "whatsapp/jid.hpp"

#include <charconv>

#include "whatsapp/library.hpp"

namespace parlevo::whatsapp {

std::string JID::String() const {
  if (User.empty()) return Server;
  std::string out = User;
  // Two appends, not ":" + std::to_string(...): GCC 12 at -O3 flags that with a false -Wrestrict.
  if (Device != 0) out.append(":").append(std::to_string(Device));
  return out + "@" + Server;
}

Result<JID> ParseJID(std::string_view text) {
  const size_t at = text.find('@');
  if (at == std::string_view::npos) {
    if (text.empty()) return Fail("empty address");
    return JID{.Server = std::string(text)};
  }
  std::string_view user = text.substr(0, at);
  std::string_view server = text.substr(at + 1);
  if (server.empty()) return Fail("missing server in address");
  if (server.find('@') != std::string_view::npos) return Fail("unexpected second @ in address");
  JID jid{.Server = std::string(server)};
  if (const size_t colon = user.find(':'); colon != std::string_view::npos) {
    std::string_view dev = user.substr(colon + 1);
    int device = 0;
    auto [p, ec] = std::from_chars(dev.data(), dev.data() + dev.size(), device);
    if (dev.empty() || ec != std::errc() || p != dev.data() + dev.size() || device < 0) {
      return Fail("failed to parse device from \"" + std::string(dev) + "\"");
    }
    jid.Device = device;
    user = user.substr(0, colon);
  }
  if (const size_t dot = user.find('.'); dot != std::string_view::npos) user = user.substr(0, dot);
  jid.User = std::string(user);
  return jid;
}

std::string_view EventKindName(EventKind kind) {
  switch (kind) {
    case EventKind::kConnected: return "connected";
    case EventKind::kDisconnected: return "disconnected";
    case EventKind::kLoggedOut: return "logged_out";
    case EventKind::kPairSuccess: return "pair_success";
    case EventKind::kTemporaryBan: return "temporary_ban";
    case EventKind::kStreamError: return "stream_error";
    case EventKind::kConnectFailure: return "connect_failure";
    case EventKind::kClientOutdated: return "client_outdated";
    case EventKind::kOther: return "other";
  }
  return "other";
}

}  // namespace parlevo::whatsapp
