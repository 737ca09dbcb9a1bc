// Inbound rules of the host's firewall for one program of ours (Windows Firewall, through
// netsh). A service gets no prompt from the firewall, so what it must accept from the LAN is
// let in by the installer.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace parlevo::platform {

struct FirewallRule {
  std::string name;      // shown in the firewall's list, and how the rule is removed
  std::string program;   // full path of the program the rule lets in
  std::string protocol;  // "TCP" or "UDP"
  int port = 0;          // local port
};

// The netsh command lines that add the rule (inbound, allow, private profile only) and that
// remove every rule of that name.
std::vector<std::string> FirewallAddCommand(const FirewallRule& rule);
std::vector<std::string> FirewallRemoveCommand(std::string_view name);

// Adds the rule, replacing one of the same name. POSIX: not available.
Status AddFirewallRule(const Context& ctx, const FirewallRule& rule);
// Removes every rule of that name; none is not an error. POSIX: not available.
Status RemoveFirewallRule(const Context& ctx, std::string_view name);

}  // namespace parlevo::platform
