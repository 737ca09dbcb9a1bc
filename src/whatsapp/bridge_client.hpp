// The client object over the bridge: each call goes to the bridge it registered with, a bridge
// that died is replaced on the next Connect.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "whatsapp/bridge_events.hpp"
#include "whatsapp/bridge_store.hpp"
#include "whatsapp/library.hpp"

namespace parlevo::whatsapp::internal {

// How long a disconnect waits for the bridge's answer.
inline constexpr std::chrono::seconds kDisconnectTimeout{5};

class BridgeClient : public LibraryClient {
 public:
  BridgeClient(std::shared_ptr<BridgeStore> store, std::shared_ptr<BridgeDevice> device)
      : store_(std::move(store)), state_(std::make_shared<ClientState>()) {
    state_->device = std::move(device);
    state_->log = store_->log();
    auto lib = store_->lib();
    state_->on_status = [lib](const MessageStatus& st) {
      MessageStatusHandler h;
      {
        std::lock_guard lock(lib->mu);
        h = lib->status_handler;
      }
      if (h) h(st);
    };
  }

  ~BridgeClient() override {
    Disconnect();
    if (auto s = Stream()) s->End();
    store_->ClearRoute(state_.get());
    state_->events->Close();
  }

  // Makes the bridge serve this client object, starting a bridge if none runs.
  Status Register(const Context& ctx) {
    std::lock_guard lock(mu_);
    ASSIGN_OR_RETURN(auto p, store_->Process(ctx));
    auto [proc, gen] = p;
    if (gen == gen_) return Ok();
    DeviceProps props;
    {
      std::lock_guard l(store_->lib()->mu);
      props = store_->lib()->props;
    }
    Json args = {{"fresh", !state_->device->Identity().has_value()},
                 {"os", props.OS},
                 {"platform_type", props.PlatformType}};
    ASSIGN_OR_RETURN(Json r, proc->Call(ctx, "client.new", std::move(args), store_->lib()->options.CallTimeout));
    client_ = GetInt(r, "client");
    gen_ = gen;
    state_->socket_up = false;
    state_->logged_in = false;
    store_->SetRoute(gen_, client_, state_);
    return Ok();
  }

  void SetEventHandler(EventHandler handler) override { state_->events->SetHandler(std::move(handler)); }
  std::shared_ptr<Device> GetDevice() const override { return state_->device; }

  Result<std::shared_ptr<PairingStream>> PairingEvents(const Context& ctx) override {
    if (connect_called_) return Fail(kErrPairingAfterConnect);
    if (state_->device->Identity()) return Fail(kErrPairingDevicePaired);
    auto stream = std::make_shared<BridgePairingStream>(ctx);
    {
      std::lock_guard lock(state_->mu);
      if (auto old = state_->stream.lock()) old->End();
      state_->stream = stream;
    }
    return std::shared_ptr<PairingStream>(stream);
  }

  Status Connect(const Context& ctx) override {
    connect_called_ = true;
    // A bridge that died is replaced here: this is the supervisor's way back.
    RETURN_IF_ERROR(Register(ctx));
    RETURN_IF_ERROR(ClientCall(ctx, "connect"));
    return Ok();
  }
  void Disconnect() override {
    (void)ClientCall(Context().WithTimeout(kDisconnectTimeout), "disconnect");
    state_->socket_up = false;
    state_->logged_in = false;
  }
  bool IsConnected() const override { return state_->socket_up; }
  bool IsLoggedIn() const override { return state_->socket_up && state_->logged_in; }

  Status Logout(const Context& ctx) override {
    if (!IsLoggedIn()) return Fail(kErrClientNotLoggedIn);
    RETURN_IF_ERROR(ClientCall(ctx, "logout"));
    state_->socket_up = false;
    state_->logged_in = false;
    return Ok();
  }

  Status SendPresence(const Context& ctx, Presence presence) override {
    RETURN_IF_ERROR(
        ClientCall(ctx, "presence", {{"type", presence == Presence::kAvailable ? "available" : "unavailable"}}));
    return Ok();
  }
  Status SendChatPresence(const Context& ctx, const JID& chat, ChatPresence presence) override {
    RETURN_IF_ERROR(ClientCall(ctx, "chat_presence",
                               {{"jid", chat.String()},
                                {"presence", presence == ChatPresence::kComposing ? "composing" : "paused"}}));
    return Ok();
  }

  Result<std::vector<NumberInfo>> IsOnWhatsApp(const Context& ctx, const std::vector<std::string>& numbers) override {
    ASSIGN_OR_RETURN(Json r, ClientCall(ctx, "on_whatsapp", {{"numbers", numbers}}));
    std::vector<NumberInfo> out;
    // No list says nothing about any number; reading it as "none registered" would cache wrong
    // verdicts for a month.
    if (!r.contains("results") || !r["results"].is_array() || r["results"].empty()) {
      return Fail("whatsapp bridge: number lookup answered without results");
    }
    for (const Json& e : r["results"]) {
      auto jid = ParseJID(GetString(e, "jid"));
      if (!jid) continue;
      out.push_back(NumberInfo{.Query = GetString(e, "query"), .Address = *jid, .OnWhatsApp = e.value("exists", false)});
    }
    return out;
  }

  Result<std::string> PairPhone(const Context& ctx, std::string_view phone) override {
    ASSIGN_OR_RETURN(Json r, ClientCall(ctx, "pair_phone", {{"phone", std::string(phone)}}));
    return GetString(r, "code");
  }

  Result<std::string> SendText(const Context& ctx, const JID& to, std::string_view text) override {
    ASSIGN_OR_RETURN(Json r, ClientCall(ctx, "send_text", {{"jid", to.String()}, {"text", std::string(text)}}));
    return GetString(r, "id");
  }
  Result<std::string> SendMedia(const Context& ctx, const JID& to, const MediaMessage& msg) override;
  Status Revoke(const Context& ctx, const JID& to, std::string_view message_id) override {
    RETURN_IF_ERROR(ClientCall(ctx, "revoke", {{"jid", to.String()}, {"id", std::string(message_id)}}));
    return Ok();
  }

 private:
  std::shared_ptr<BridgePairingStream> Stream() {
    std::lock_guard lock(state_->mu);
    return state_->stream.lock();
  }
  // A request on behalf of this client to the bridge it registered with; a bridge that died or a
  // newer client object in its place means not connected.
  Result<Json> ClientCall(const Context& ctx, std::string_view op, Json args = Json::object()) {
    uint64_t gen;
    int64_t client;
    {
      std::lock_guard lock(mu_);
      gen = gen_;
      client = client_;
    }
    auto proc = store_->Live(gen);
    if (!proc) return Fail(NotConnected("whatsapp bridge stopped"));
    args["client"] = client;
    return proc->Call(ctx, op, std::move(args), store_->lib()->options.CallTimeout);
  }

  std::shared_ptr<BridgeStore> store_;
  std::shared_ptr<ClientState> state_;
  std::atomic<bool> connect_called_{false};
  std::mutex mu_;  // serialises Register
  uint64_t gen_ = 0;     // guarded by mu_: the bridge this client is registered with
  int64_t client_ = 0;   // guarded by mu_: the bridge's number for this client
};

}  // namespace parlevo::whatsapp::internal
