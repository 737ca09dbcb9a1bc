// The session store of the bridge library: one bridge process on one database file, started again
// on demand after it died; Close ends it for good. Events are routed to the client the bridge
// serves now.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "whatsapp/bridge_events.hpp"
#include "whatsapp/bridge_library.hpp"
#include "whatsapp/bridge_process.hpp"
#include "whatsapp/library.hpp"

namespace parlevo::whatsapp {

// What the library shares with its stores and clients.
struct BridgeShared {
  BridgeOptions options;
  std::mutex mu;
  DeviceProps props;                   // guarded by mu
  MessageStatusHandler status_handler;  // guarded by mu
};

}  // namespace parlevo::whatsapp

namespace parlevo::whatsapp::internal {

class BridgeStore : public SessionStore, public std::enable_shared_from_this<BridgeStore> {
 public:
  BridgeStore(std::shared_ptr<BridgeShared> lib, std::string path, Logger log)
      : lib_(std::move(lib)), path_(std::move(path)), log_(std::move(log)) {}
  ~BridgeStore() override { (void)Close(); }

  // The running bridge and its generation, starting one when none runs.
  Result<std::pair<std::shared_ptr<BridgeProcess>, uint64_t>> Process(const Context& ctx) {
    std::shared_ptr<BridgeProcess> old;
    std::lock_guard start(start_mu_);
    {
      std::lock_guard lock(mu_);
      if (closed_) return Fail("whatsapp bridge: store closed");
      if (proc_ && !proc_->Exited()) return std::pair{proc_, gen_};
      old = std::move(proc_);
    }
    if (old) old->Stop(lib_->options.StopTimeout);
    const BridgeOptions& o = lib_->options;
    std::string node = o.Node.empty() ? FindNode() : o.Node;
    if (node.empty()) return Fail("whatsapp bridge: node not found (set PARLEVO_NODE or PATH)");
    std::string script = o.Script.empty() ? FindBridgeScript() : o.Script;
    if (script.empty()) return Fail("whatsapp bridge: wa-bridge/src/bridge.mjs not found");
    uint64_t gen;
    {
      std::lock_guard lock(mu_);
      gen = ++gen_;
    }
    std::weak_ptr<BridgeStore> self = weak_from_this();
    auto proc = std::make_shared<BridgeProcess>(
        log_, [self, gen](const Json& ev) { if (auto s = self.lock()) s->Route(gen, ev); },
        [self, gen] { if (auto s = self.lock()) s->RouteExit(gen); });
    RETURN_IF_ERROR(proc->Start(ctx, node, script, path_, o.Env, o.StartTimeout));
    std::lock_guard lock(mu_);
    if (closed_) return Fail("whatsapp bridge: store closed");
    proc_ = proc;
    return std::pair{proc_, gen};
  }

  // The running bridge of generation gen, or none.
  std::shared_ptr<BridgeProcess> Live(uint64_t gen) {
    std::lock_guard lock(mu_);
    if (closed_ || !proc_ || gen != gen_ || proc_->Exited()) return nullptr;
    return proc_;
  }

  Result<Json> Call(const Context& ctx, std::string_view op, Json args = Json::object()) {
    ASSIGN_OR_RETURN(auto p, Process(ctx));
    return p.first->Call(ctx, op, std::move(args), lib_->options.CallTimeout);
  }

  void SetRoute(uint64_t gen, int64_t client, std::weak_ptr<ClientState> state) {
    std::lock_guard lock(route_mu_);
    route_ = {gen, client, std::move(state)};
  }
  void ClearRoute(const ClientState* state) {
    std::lock_guard lock(route_mu_);
    if (route_.state.lock().get() == state) route_ = {};
  }

  Result<std::shared_ptr<Device>> FirstDevice(const Context& ctx) override {
    ASSIGN_OR_RETURN(Json r, Call(ctx, "device.first"));
    if (!r.value("found", false)) return std::shared_ptr<Device>();
    ASSIGN_OR_RETURN(JID id, ParseJID(GetString(r, "id")));
    return std::shared_ptr<Device>(std::make_shared<BridgeDevice>(std::move(id)));
  }
  std::shared_ptr<Device> NewDevice() override { return std::make_shared<BridgeDevice>(); }
  Status DeleteDevice(const Context& ctx, Device& device) override {
    RETURN_IF_ERROR(Call(ctx, "device.delete"));
    if (auto* d = dynamic_cast<BridgeDevice*>(&device)) d->SetIdentity(std::nullopt);
    return Ok();
  }
  Status Close() override {
    std::shared_ptr<BridgeProcess> p;
    {
      std::lock_guard start(start_mu_);
      std::lock_guard lock(mu_);
      closed_ = true;
      p = std::move(proc_);
    }
    if (p) p->Stop(lib_->options.StopTimeout);
    return Ok();
  }

  int Pid() {
    std::lock_guard lock(mu_);
    return proc_ && !proc_->Exited() ? proc_->pid() : 0;
  }
  const std::shared_ptr<BridgeShared>& lib() const { return lib_; }
  const Logger& log() const { return log_; }

 private:
  struct RouteTo {
    uint64_t gen = 0;
    int64_t client = 0;
    std::weak_ptr<ClientState> state;
  };
  std::shared_ptr<ClientState> Target(uint64_t gen) {
    std::lock_guard lock(route_mu_);
    return route_.gen == gen ? route_.state.lock() : nullptr;
  }
  void Route(uint64_t gen, const Json& ev) {
    int64_t client = GetInt(ev, "client");
    std::shared_ptr<ClientState> st;
    {
      std::lock_guard lock(route_mu_);
      if (route_.gen == gen && route_.client == client) st = route_.state.lock();
    }
    if (st) st->OnEvent(ev);
  }
  void RouteExit(uint64_t gen) {
    if (auto st = Target(gen)) st->OnExit();
  }

  std::shared_ptr<BridgeShared> lib_;
  std::string path_;
  Logger log_;
  std::mutex start_mu_;  // one start or stop of the process at a time
  std::mutex mu_;
  std::shared_ptr<BridgeProcess> proc_;  // guarded by mu_
  uint64_t gen_ = 0;                     // guarded by mu_: counts processes started
  bool closed_ = false;                  // guarded by mu_
  std::mutex route_mu_;
  RouteTo route_;  // guarded by route_mu_: the client whose events the bridge sends now
};

}  // namespace parlevo::whatsapp::internal
