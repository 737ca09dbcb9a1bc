#include "tray/dashboard_server.hpp"

#include "base/json.hpp"
#include "platform/desktop.hpp"
#include "platform/shell.hpp"
#include "tray/call_service.hpp"
#include "tray/versions.hpp"
#include "tray/web_client.hpp"

namespace parlevo::tray {
namespace {

// Calls of one proxied GET under way at once: one on a small PC, where sharing saves the
// service's work for the rest of the machine; one per core on a larger one, where sharing would
// only make callers wait for each other.
size_t SharedCallsSideBySide() {
  const size_t cores = std::thread::hardware_concurrency();
  return cores >= 4 ? cores : 1;
}

}  // namespace

DashboardServer::DashboardServer(DashboardOptions options)
    : opts_(std::move(options)), shared_gets_(SharedCallsSideBySide()) {
  if (!opts_.start_service) opts_.start_service = [] { return platform::RequestServiceStart("ParlevoxConnector"); };
  if (!opts_.run_elevated) {
    opts_.run_elevated = [](const std::string& file, const std::vector<std::string>& params) {
      return platform::ShellExecute(platform::ShellVerb::kRunAs, file, params);
    };
  }
}

DashboardServer::~DashboardServer() {
  // Ends the loops' waits before the assignments below, each of which requests a stop and joins.
  // The joins must happen while the members used by the threads still exist.
  Shutdown(Context().WithTimeout(std::chrono::seconds(5)));
  status_thread_ = {};  // joined first: it is the thread that starts the release check's
  update_thread_ = {};
}

Result<std::unique_ptr<DashboardServer>> DashboardServer::New(DashboardOptions options) {
  std::unique_ptr<DashboardServer> d(new DashboardServer(std::move(options)));
  DashboardServer* self = d.get();
  auto make = [self](int port) {
    return std::make_unique<loopback::Server>(
        [self](loopback::Request& req, loopback::Response& res) { self->Handle(req, res); },
        loopback::ServerOptions{
            .host = "127.0.0.1",
            .port = port,
            .max_body = kMaxDashboardBody,
            // Longer bodies are cut at max_body rather than refused.
            .max_payload = INT64_MAX,
            .header_timeout = std::chrono::seconds(5),
            // No other time limits: a proxied call may take the service's full 30 seconds.
            .request_timeout = std::chrono::hours(1),
            .write_timeout = std::chrono::hours(1),
            // The page sends its calls in bursts; each is relayed to the service and back, so a
            // wake-up saved on this side is one of four rather than one of two.
            .spin_for_next = std::chrono::microseconds(100),
        });
  };
  d->server_ = make(d->opts_.port);
  Status st = d->server_->Start();
  if (!st && d->opts_.port != 0) {
    d->opts_.logger.Info("preferred port " + std::to_string(d->opts_.port) +
                             " busy, allocating dynamic loopback port",
                         {{"err", st.error()}});
    d->server_ = make(0);
    st = d->server_->Start();
  }
  if (!st) return Fail(Wrap(st.error(), "dashboard listen"));
  return d;
}

std::string DashboardServer::URL() const { return "http://127.0.0.1:" + std::to_string(Port()) + "/"; }

int DashboardServer::Port() const { return server_ ? server_->Port() : 0; }

// Blocks until Shutdown. The wait tests done_ first, so a Shutdown that came before this call is
// not missed.
Status DashboardServer::Serve() {
  ready_ = true;
  status_thread_ = std::jthread([this](std::stop_token stop) { statusLoop(stop); });
  std::unique_lock lock(done_mu_);
  done_cv_.wait(lock, [&] { return done_; });
  return Ok();
}

void DashboardServer::CloseDone() {
  // Setting done_ under the mutex keeps a waiter from missing the signal between its test and its
  // sleep.
  std::lock_guard lock(done_mu_);
  done_ = true;
  done_cv_.notify_all();
}

void DashboardServer::Shutdown(const Context& ctx) {
  // The loops wake on the completion signal; the HTTP server is stopped by the first caller only.
  CloseDone();
  if (!shut_down_.exchange(true) && server_) (void)server_->Shutdown(ctx);
}

bool DashboardServer::Done() const {
  std::lock_guard lock(done_mu_);
  return done_;
}

// False means that the deadline passed or ctx ended first, which is why the loops test ctx.Done()
// as well.
bool DashboardServer::WaitDone(const Context& ctx, SteadyTime until) const {
  std::unique_lock lock(done_mu_);
  ctx.WaitUntil(done_cv_, lock, until, [&] { return done_; });
  return done_;
}

// Returns a copy, so callers hold no lock while they use it.
serviceSnapshot DashboardServer::Snapshot() const {
  std::shared_lock lock(stateMu);
  return state;
}

// --- status loop ---------------------------------------------------------------------------

void DashboardServer::statusLoop(std::stop_token stop) {
  const Context ctx(stop);
  // Must come before the release check starts: checkForUpdates compares with state.ServiceVersion
  // and makes no offer while that is empty.
  refreshStatus();
  // The release check runs beside the refreshes, so that a slow release server never holds
  // the snapshot back.
  update_thread_ = std::jthread([this](std::stop_token s) { updateLoop(s); });
  while (!WaitDone(ctx, std::chrono::steady_clock::now() + opts_.refresh_every) && !ctx.Done()) refreshStatus();
}

void DashboardServer::updateLoop(std::stop_token stop) {
  const Context ctx(stop);
  do {
    checkForUpdates(ctx);
  } while (!WaitDone(ctx, std::chrono::steady_clock::now() + opts_.update_every) && !ctx.Done());
}

// Builds the new snapshot in a local and swaps it in at the end, so readers see either the whole
// old state or the whole new one.
void DashboardServer::refreshStatus() {
  serviceSnapshot next;
  next.UpdatedAt = SystemNow();
  bool carry_updates = true;
  auto reply = callService(Context(), "GET", "/api/status", "");
  if (!reply) {
    next.LastError = reply.error().message();
    std::tie(next.InternetOnline, next.InternetCheckedAt) = internetStatus();
    carry_updates = false;
  } else if (reply->status < 200 || reply->status > 299) {
    next.LastError = "service returned " + std::to_string(reply->status);
    std::tie(next.InternetOnline, next.InternetCheckedAt) = internetStatus();
  } else if (ReadServiceStatus(reply->body, next)) {
    next.Reachable = true;
    std::tie(next.InternetOnline, next.InternetCheckedAt) = internetStatus();
  }
  // Locked only now because internetStatus takes stateMu itself, and the same thread must not lock
  // it twice.
  std::unique_lock lock(stateMu);
  // Taken under the lock so that a release check finishing meanwhile is not undone.
  // An unknown service version compares older than every release: no offer then.
  if (carry_updates && !next.ServiceVersion.empty()) {
    next.UpdateAvailable = state.UpdateAvailable;
    next.LatestVersion = state.LatestVersion;
  }
  state = std::move(next);
}

// Reuses the last probe while it is younger than internet_every: at 60 seconds, a result 59
// seconds old is returned and one 60 seconds old is probed again. The lock is released before the
// probe, and the caller stores the result.
std::pair<bool, TimePoint> DashboardServer::internetStatus() {
  const TimePoint now = SystemNow();
  {
    std::shared_lock lock(stateMu);
    if (!IsZero(state.InternetCheckedAt) && now - state.InternetCheckedAt < opts_.internet_every)
      return {state.InternetOnline, state.InternetCheckedAt};
  }
  return {checkInternet(), now};
}

bool DashboardServer::checkInternet() {
  // One budget covers the whole list, so several slow addresses together still get about three
  // seconds.
  const Context budget = Context().WithTimeout(std::chrono::seconds(3));
  for (const std::string& url : opts_.outside.probe_urls) {
    if (budget.Done()) break;
    auto r = Fetch(budget, WebRequest{.method = "HEAD", .url = url, .budget = std::chrono::seconds(3),
                                      .ca_file = opts_.outside.ca_file});
    // A 404 counts as online, since some server answered; a 503 or a failed call moves on to the
    // next address.
    if (r && r->status >= 200 && r->status <= 499) return true;
  }
  return false;
}

namespace {

// The manifest's version, or "" when the answer is not a JSON object of strings with one.
std::string ManifestVersion(const std::string& body) {
  auto j = json::Parse(body);
  if (!j || !j->is_object()) return "";
  for (const auto& [k, v] : j->items())
    if (!v.is_string()) return "";
  auto it = j->find("version");
  if (it == j->end()) return "";
  std::string v = it->get<std::string>();
  // "v1.4.0" becomes "1.4.0".
  if (!v.empty() && v.front() == 'v') v.erase(0, 1);
  return v;
}

}  // namespace

// Called by updateLoop and by the page's own request. A failed fetch, a status other than 200 or
// an unusable manifest leaves latest empty, which withdraws an earlier offer.
void DashboardServer::checkForUpdates(const Context& ctx) {
  {
    std::lock_guard lock(update_mu_);
    // Stamped before the fetch, so it records the attempt whether or not it succeeds.
    lastUpdateCheck = SystemNow();
  }
  auto r = Fetch(ctx, WebRequest{.url = opts_.outside.release_base + "/updates/manifest.json",
                                 .budget = std::chrono::seconds(8),
                                 .max_answer = 1 << 20,
                                 .ca_file = opts_.outside.ca_file});
  std::string latest;
  if (r && r->status == 200) latest = ManifestVersion(r->body);
  if (!r) opts_.logger.Debug("update check failed", {{"err", r.error()}});
  std::unique_lock lock(stateMu);
  // The service version is read under the lock after the fetch, so a refresh that finished
  // meanwhile counts. An equal version gives 0 and no offer.
  if (!latest.empty() && !state.ServiceVersion.empty() && compareVersions(latest, state.ServiceVersion) > 0) {
    state.UpdateAvailable = true;
    state.LatestVersion = latest;
  } else {
    state.UpdateAvailable = false;
    state.LatestVersion.clear();
  }
}

}  // namespace parlevo::tray
