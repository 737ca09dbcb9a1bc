/*
 * Controls services by running systemctl and reading its exit status and output. Service names are
 * first turned into unit names, and known failures of a start become the errors for missing rights
 * or a missing service. The remaining functions have no systemd counterpart here: they return a
 * fixed answer without running anything.
 */
#include "platform/service_control.hpp"

#include <cctype>

#include "platform/process.hpp"

namespace parlevo::platform {
namespace {

std::string Trim(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  size_t i = 0;
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  return s.substr(i);
}

// Gives a missing systemctl a message of its own; ErrNotFound alone could be taken for a missing
// service.
Result<ProcessResult> Systemctl(const Context& ctx, std::vector<std::string> args) {
  args.insert(args.begin(), "systemctl");
  Result<ProcessResult> r = RunProcess(ctx, args);
  if (!r && Is(r.error(), ErrNotFound)) return Fail(Error(ErrNotFound, "service control: systemctl not found"));
  return r;
}

}  // namespace

Result<bool> IsWindowsService() { return false; }

std::string SystemdUnitName(std::string_view service) {
  // The product's own service is installed as the product's unit (packaging/linux).
  if (service == "ParlevoxConnector") return "parlevox.service";
  std::string out;
  for (size_t i = 0; i < service.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(service[i]);
    // A dash goes in only where an upper-case letter follows a lower-case one: "PrintSpooler"
    // becomes "print-spooler.service", but "MySQLServer" becomes "my-sqlserver.service".
    if (std::isupper(c) && i > 0 && std::islower(static_cast<unsigned char>(service[i - 1]))) out.push_back('-');
    out.push_back(static_cast<char>(std::tolower(c)));
  }
  return out + ".service";
}

Status StartService(const Context& ctx, std::string_view name) {
  const std::string unit = SystemdUnitName(name);
  ASSIGN_OR_RETURN(ProcessResult r, Systemctl(ctx, {"start", "--no-ask-password", unit}));
  if (r.ok()) return Ok();
  // Prefers the error stream and falls back to normal output, so the message keeps whatever
  // systemctl said.
  const std::string text = Trim(r.err.empty() ? r.out : r.err);
  // systemctl's exit status 4 is "insufficient privilege"; polkit's refusals say so in words.
  if (r.exit_code == 4 || text.find("Access denied") != std::string::npos ||
      text.find("Interactive authentication required") != std::string::npos)
    return Fail(Error(ErrAccessDenied));
  if (r.exit_code == 5 || text.find("not found") != std::string::npos) return Fail(Error(ErrServiceNotInstalled));
  if (!text.empty()) return Fail("systemctl start " + unit + ": " + text);
  return Fail("systemctl start " + unit + ": exit status " + std::to_string(r.exit_code));
}

Result<bool> QueryServiceRunning(const Context& ctx, std::string_view name) {
  // With --quiet the exit status is the whole answer. Any non-zero status, an unknown unit
  // included, counts as not running; only a failure to run systemctl is an error.
  ASSIGN_OR_RETURN(ProcessResult r, Systemctl(ctx, {"is-active", "--quiet", SystemdUnitName(name)}));
  return r.ok();
}

Status SetServiceRecovery(std::string_view, const ServiceRecovery&) { return Ok(); }

Status AllowInteractiveStart(std::string_view) { return Fail("service control: not available on this platform"); }

Result<std::vector<std::string>> ServiceEnvironment(std::string_view) { return std::vector<std::string>(); }

}  // namespace parlevo::platform
