// WhatsApp addresses ("user@server").
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace parlevo::whatsapp {

// The server part of addresses of individual users.
inline constexpr std::string_view kDefaultUserServer = "s.whatsapp.net";

// An address: User is the phone's digits for individual users; Device picks one of the account's
// devices (0 = the account as a whole).
struct JID {
  std::string User;
  std::string Server;
  int Device = 0;

  bool Empty() const { return Server.empty(); }
  // "user@server", or "user:device@server" for a device address; "server" alone without a user.
  std::string String() const;
  bool operator==(const JID&) const = default;
};

// Reads a full address as String writes it (an "agent" suffix "user.agent" is accepted and
// dropped). Errors name what is wrong.
Result<JID> ParseJID(std::string_view text);

}  // namespace parlevo::whatsapp
