/*
 * Maps the hub's HTTP paths to Hub methods and runs a loopback server for them next to a
 * background sweep. The constructor builds the whole route table and moves it into the server;
 * Start then listens and, once that has worked, starts the sweeper. The handlers hold a plain
 * pointer to the Hub, which the shared hub_ member keeps alive for them. Shutdown ends the sweeper
 * before the server, and the destructor goes the same way.
 */
#include "cluster/hub_server.hpp"

#include <mutex>

#include "loopback/http/router.hpp"
#include "loopback/server.hpp"
#include "platform/thread_name.hpp"

namespace parlevo::cluster {
namespace {

constexpr auto kSweepEvery = std::chrono::hours(1);
constexpr auto kStagingMaxAge = std::chrono::hours(24);
// A LAN moves a body at megabytes a second; one that keeps below this after its first seconds is
// holding a thread, not sending. One PC never needs more connections than this at once.
constexpr int64_t kMinBodyRate = 32 * 1024;
constexpr size_t kConnsPerAddress = 32;

}  // namespace

HubServer::HubServer(std::shared_ptr<Hub> hub, HubServerOptions options)
    : hub_(std::move(hub)), options_(std::move(options)) {
  Hub* h = hub_.get();
  auto bind = [h](void (Hub::*fn)(loopback::Request&, loopback::Response&)) {
    return [h, fn](loopback::Request& req, loopback::Response& res) { (h->*fn)(req, res); };
  };
  loopback::Router r;
  r.Post("/api/cluster/pair", bind(&Hub::HandlePair));
  r.Get("/api/cluster/ping", bind(&Hub::HandlePing));
  r.Handle("HEAD", "/api/cluster/ping", bind(&Hub::HandlePing));
  // Not wrapped in Middleware here: IngestHandler wraps the buffered form itself, while a streamed
  // body can be authenticated only by its digest, once all of it has been read.
  r.Post("/api/cluster/ingest", h->IngestHandler());
  r.Get("/api/cluster/queue/stats", h->Middleware(bind(&Hub::HandleQueueStats)));
  r.Get("/api/cluster/queue/list", h->Middleware(bind(&Hub::HandleQueueList)));
  r.Post("/api/cluster/queue/sync", h->Middleware(bind(&Hub::HandleSyncStatuses)));
  // Each handler keeps its own copy of action, since the loop's string is gone when requests
  // arrive: a POST to /api/cluster/queue/resend calls HandleQueueAction with "resend".
  for (std::string action : {"cancel", "delete", "resend", "cancel-all"})
    r.Post("/api/cluster/queue/" + action, h->Middleware([h, action](loopback::Request& req, loopback::Response& res) {
      h->HandleQueueAction(action, req, res);
    }));
  server_ = std::make_unique<loopback::Server>(loopback::AsHandler(std::move(r)),
                                               loopback::ServerOptions{.host = options_.host,
                                                                       .port = options_.port,
                                                                       .max_body = kHubMaxBody,
                                                                       .header_timeout = std::chrono::seconds(10),
                                                                       .request_timeout = std::chrono::seconds(60),
                                                                       .write_timeout = std::chrono::seconds(60),
                                                                       .idle_timeout = std::chrono::seconds(120),
                                                                       .body_gate = [h](const loopback::Request& q) { return h->Gate(q); },
                                                                       .min_body_rate = kMinBodyRate,
                                                                       .body_grace = std::chrono::seconds(5),
                                                                       .max_conns_per_address = kConnsPerAddress});
}

HubServer::~HubServer() { (void)Shutdown(Context().WithTimeout(std::chrono::seconds(5))); }

Status HubServer::Start(const Logger& logger) {
  if (Status st = server_->Start(); !st) {
    logger.Error("cluster hub server exited", {{"err", st.error()}});
    return st;
  }
  // Logs the port asked of the server, as options_.port may be 0.
  logger.Info("cluster hub listening", {{"port", static_cast<int64_t>(server_->Port())}});
  // The thread holds its own shared_ptr, so the Hub outlives a sweep in progress.
  sweeper_ = std::jthread([hub = hub_](std::stop_token stop) {
    platform::SetCurrentThreadName("hub-sweep");
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    for (;;) {
      hub->SweepStaging(kStagingMaxAge);
      // The predicate is always false, so wait_for returns false on a timeout and on a stop alike;
      // stop_requested tells them apart. The stop token cuts the hour's wait short.
      if (cv.wait_for(lock, stop, kSweepEvery, [] { return false; }) || stop.stop_requested()) return;
    }
  });
  return Ok();
}

// ctx bounds only the server's part: join first waits for a running sweep to finish, however long
// it takes.
Status HubServer::Shutdown(const Context& ctx) {
  if (sweeper_.joinable()) {
    sweeper_.request_stop();
    sweeper_.join();
  }
  return server_->Shutdown(ctx);
}

int HubServer::Port() const { return server_->Port(); }

}  // namespace parlevo::cluster
