// The dashboard server's routes: the page, the snapshot, the signed proxy to the service, and the
// few actions the page asks of the desktop (start the service, start the updater, report an issue).
#include <filesystem>

#include "base/file.hpp"
#include "base/json.hpp"
#include "base/strings.hpp"
#include "loopback/http/reply.hpp"
#include "platform/desktop.hpp"
#include "tray/call_service.hpp"
#include "tray/dashboard_server.hpp"
#include "tray/web_client.hpp"

namespace parlevo::embedded {
extern const unsigned char dashboard_html[];
extern const size_t dashboard_html_size;
}  // namespace parlevo::embedded

namespace parlevo::tray {
namespace {

using loopback::Request;
using loopback::Response;

void PlainText(Response& res, int status, std::string_view text) {
  res.Set(status, "text/plain; charset=utf-8", std::string(text) + "\n");
}

// Whether hostport (a Host header, or an Origin without its scheme) names the dashboard itself:
// a loopback name and its own port. A Host header without a port is taken for the port the
// request arrived on; an Origin always names one (browsers leave out only the scheme's default).
bool OwnHostPort(std::string_view hostport, int port, bool port_required) {
  std::string_view host = hostport;
  if (size_t colon = hostport.rfind(':'); colon != std::string_view::npos) {
    if (hostport.substr(colon + 1) != std::to_string(port)) return false;
    host = hostport.substr(0, colon);
  } else if (port_required && port != 80) {
    return false;
  }
  return host == "127.0.0.1" || ASCIILower(host) == "localhost";
}

// A page of another site can reach this server through DNS rebinding (its own name resolving to
// 127.0.0.1) and read the snapshot; only a Host naming the dashboard shows that the browser
// is on the dashboard's own page.
bool OwnHost(const Request& req, int port) { return OwnHostPort(req.Header("Host"), port, false); }

// A page served by another local program is another origin: only the dashboard's own page may
// send through the secret or ask for the desktop actions.
bool OwnOrigin(const Request& req, int port) {
  if (!req.HasHeader("Origin")) return true;
  const std::string origin = req.Header("Origin");
  constexpr std::string_view kScheme = "http://";
  if (!origin.starts_with(kScheme)) return false;
  return OwnHostPort(std::string_view(origin).substr(kScheme.size()), port, true);
}

std::string Shorten(const std::string& s, size_t n) { return s.size() <= n ? s : s.substr(0, n); }

json::Ordered Outcome(bool success, const char* key, std::string_view text) {
  json::Ordered j = json::Ordered::object();
  j["success"] = success;
  j[key] = text;
  return j;
}

}  // namespace

void DashboardServer::Handle(Request& req, Response& res) {
  const std::string& p = req.path;
  if (!OwnHost(req, Port()) || !OwnOrigin(req, Port())) return PlainText(res, 403, "forbidden");
  auto post_only = [&](void (DashboardServer::*h)(Request&, Response&)) {
    if (req.method != "POST") return PlainText(res, 405, "method not allowed");
    (this->*h)(req, res);
  };
  if (p == "/proxy" || p.starts_with("/proxy/")) return handleProxy(req, res);
  if (p == "/") return handleIndex(req, res);
  if (p == "/status") return handleStatus(req, res);
  if (p == "/check-updates") return handleCheckUpdates(req, res);
  if (p == "/start-service") return post_only(&DashboardServer::handleStartService);
  if (p == "/start-update") return post_only(&DashboardServer::handleStartUpdate);
  if (p == "/report-issue") return post_only(&DashboardServer::handleReportIssue);
  PlainText(res, 404, "404 page not found");
}

void DashboardServer::handleIndex(Request&, Response& res) {
  res.Set(200, "text/html; charset=utf-8",
          std::string(reinterpret_cast<const char*>(embedded::dashboard_html), embedded::dashboard_html_size));
  res.SetHeader("Cache-Control", "no-store");
}

void DashboardServer::handleStatus(Request&, Response& res) {
  res.Set(200, "application/json", SnapshotJSON(Snapshot()));
  res.SetHeader("Cache-Control", "no-store");
}

void DashboardServer::handleCheckUpdates(Request& req, Response& res) {
  checkForUpdates(Context());
  handleStatus(req, res);
}

void DashboardServer::handleProxy(Request& req, Response& res) {
  if (req.path == "/proxy" || req.path == "/proxy/") return PlainText(res, 400, "missing target path");
  // The raw target keeps the page's own encoding of path and query for the service to decode.
  std::string target = req.target.starts_with("/proxy/") ? req.target.substr(6) : req.path.substr(6);
  if (req.body_error && !Is(*req.body_error, loopback::kErrBodyTooLarge))
    return PlainText(res, 400, "read body: " + req.body_error->message());
  // An over-long body arrives cut at the limit (the server read and dropped the rest).
  Result<WebReply> reply = req.method == "GET" && req.body.empty() && !req.body_error
                               ? shared_gets_.Do(target, [&] { return callService(Context(), "GET", target, ""); })
                               : callService(Context(), req.method, target, req.body);
  if (!reply) {
    opts_.logger.Warn("proxy: service call failed", {{"target", target}, {"err", reply.error()}});
    return PlainText(res, 502, reply.error().message());
  }
  if (reply->status < 200 || reply->status > 299) {
    opts_.logger.Warn("proxy: non-2xx from service",
                      {{"target", target}, {"status", reply->status}, {"body", Shorten(reply->body, 512)}});
  }
  res.Set(reply->status, "application/json", std::move(reply->body));
}

void DashboardServer::handleStartService(Request&, Response& res) {
  if (Status st = opts_.start_service(); !st) {
    opts_.logger.Warn("start-service: ShellExecute failed", {{"err", st.error()}});
    return loopback::writeJSON(res, 500, Outcome(false, "error", st.error().message()));
  }
  opts_.logger.Info("start-service: UAC elevation requested via ShellExecute");
  loopback::writeJSON(res, 200, Outcome(true, "message", "UAC prompt triggered. Accept to start the service."));
}

void DashboardServer::handleStartUpdate(Request&, Response& res) {
  const serviceSnapshot snap = Snapshot();
  if (!snap.UpdateAvailable || snap.LatestVersion.empty())
    return loopback::writeJSON(res, 200, Outcome(false, "error", "No update available."));
  std::filesystem::path dir = U8Path(opts_.program_dir);
  if (dir.empty()) {
    if (auto exe = platform::ExecutablePath()) dir = U8Path(*exe).parent_path();
  }
  const std::string updater = PathText(dir / ("parlevo-updater" + std::string(platform::ExecutableSuffix())));
  std::error_code ec;
  if (!std::filesystem::is_regular_file(U8Path(updater), ec)) {
    opts_.logger.Warn("start-update: updater not found", {{"path", updater}});
    return loopback::writeJSON(res, 500, Outcome(false, "error", "Updater binary not found."));
  }
  if (Status st = opts_.run_elevated(updater, {"--verbose"}); !st) {
    opts_.logger.Warn("start-update: ShellExecute failed", {{"err", st.error()}});
    return loopback::writeJSON(res, 500, Outcome(false, "error", st.error().message()));
  }
  opts_.logger.Info("start-update: updater launched with elevation", {{"version", snap.LatestVersion}});
  loopback::writeJSON(res, 200,
                     Outcome(true, "message",
                             "Update download started. Accept the UAC prompt — the app will restart when complete."));
}

void DashboardServer::handleReportIssue(Request& req, Response& res) {
  if (req.body_error && !Is(*req.body_error, loopback::kErrBodyTooLarge))
    return PlainText(res, 400, "read body: " + req.body_error->message());
  std::string type, email, phone, description;
  auto parsed = json::Parse(req.body);
  if (!parsed || !parsed->is_object() || !json::GetString(*parsed, "type", &type) ||
      !json::GetString(*parsed, "email", &email) || !json::GetString(*parsed, "phone", &phone) ||
      !json::GetString(*parsed, "description", &description))
    return PlainText(res, 400, "invalid json");
  if (TrimASCIISpace(description).empty()) return PlainText(res, 400, "description is required");

  const serviceSnapshot snap = Snapshot();
  json::Ordered report = json::Ordered::object();
  report["type"] = type;
  report["email"] = email;
  report["phone"] = phone;
  report["description"] = description;
  report["version"] = snap.ServiceVersion;
  report["whatsapp_state"] = snap.WhatsAppState;
  report["whatsapp_phone"] = snap.WhatsAppPhone;
  auto reply = Fetch(Context(), WebRequest{.method = "POST",
                                           .url = opts_.outside.issue_base + "/functions/v1/report-issue",
                                           .headers = {{"Content-Type", "application/json"}},
                                           .body = json::Encode(report),
                                           .budget = std::chrono::seconds(15),
                                           .max_answer = 1 << 20,
                                           .ca_file = opts_.outside.ca_file});
  if (!reply && Is(reply.error(), kErrBadURL)) return PlainText(res, 500, reply.error().message());
  if (!reply) {
    opts_.logger.Warn("report-issue: edge function call failed", {{"err", reply.error()}});
    return loopback::writeJSON(
        res, 502, Outcome(false, "error", "Could not reach the issue reporting service. Check your internet."));
  }
  res.Set(reply->status, "application/json", std::move(reply->body));
}

}  // namespace parlevo::tray
