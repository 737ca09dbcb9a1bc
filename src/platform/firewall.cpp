/*
 * Builds netsh command lines as argument lists and runs them to add or remove inbound rules.
 * Building is separate from running, so the commands can be inspected on any host, while both
 * running paths fail early when the host is not Windows. Adding a rule first deletes those of the
 * same name, so the name serves as the rule's identity.
 */
#include "platform/firewall.hpp"

#include "platform/host.hpp"
#include "platform/process.hpp"

namespace parlevo::platform {
namespace {

Status RunNetsh(const Context& ctx, const std::vector<std::string>& argv) {
  if (!kIsWindows) return Fail("firewall: not available on this platform");
  auto r = RunProcess(ctx, argv);
  if (!r) return Fail(Wrap(r.error(), "firewall"));
  if (!r->ok()) {
    // Both streams go into the message, so the reason is kept whichever one netsh wrote it to.
    std::string out = r->out + r->err;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) out.pop_back();
    return Fail("firewall: netsh exited with " + std::to_string(r->exit_code) + ": " + out);
  }
  return Ok();
}

}  // namespace

std::vector<std::string> FirewallAddCommand(const FirewallRule& rule) {
  return {"netsh", "advfirewall", "firewall", "add", "rule", "name=" + rule.name, "dir=in", "action=allow",
          "program=" + rule.program, "protocol=" + rule.protocol, "localport=" + std::to_string(rule.port),
          "profile=private", "enable=yes"};
}

std::vector<std::string> FirewallRemoveCommand(std::string_view name) {
  return {"netsh", "advfirewall", "firewall", "delete", "rule", "name=" + std::string(name)};
}

Status AddFirewallRule(const Context& ctx, const FirewallRule& rule) {
  // Checked before the removal below, so an incomplete rule leaves an existing one of that name in
  // place. Ports 1 to 65535 pass.
  if (rule.name.empty() || rule.program.empty() || rule.port <= 0 || rule.port > 65535 ||
      (rule.protocol != "TCP" && rule.protocol != "UDP"))
    return Fail("firewall: incomplete rule");
  // A second install would otherwise add a second copy of the rule.
  (void)RunNetsh(ctx, FirewallRemoveCommand(rule.name));
  // Only this result counts: on a first install the removal finds no rule and reports a failure,
  // which is dropped.
  return RunNetsh(ctx, FirewallAddCommand(rule));
}

Status RemoveFirewallRule(const Context& ctx, std::string_view name) {
  if (!kIsWindows) return Fail("firewall: not available on this platform");
  // netsh answers "No rules match" with exit code 1: gone already is what was asked for.
  auto r = RunProcess(ctx, FirewallRemoveCommand(name));
  if (!r) return Fail(Wrap(r.error(), "firewall"));
  return Ok();
}

}  // namespace parlevo::platform
