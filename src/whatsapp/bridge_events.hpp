// What the bridge's events become on our side: the pairing stream, a client's event queue (its
// handler called in order on a thread of its own) and the state a client shares with the
// bridge's reader thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "base/context.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "whatsapp/bridge_protocol.hpp"
#include "whatsapp/library.hpp"

namespace parlevo::whatsapp::internal {

using json::Json;

using BridgeDevice = MutableDevice;

class BridgePairingStream : public PairingStream {
 public:
  explicit BridgePairingStream(Context ctx) : ctx_(std::move(ctx)) {}

  std::optional<PairingEvent> Next() override {
    std::unique_lock lock(mu_);
    ctx_.Wait(cv_, lock, [&] { return !queue_.empty() || closing_ || ended_; });
    if (queue_.empty()) {
      ended_ = true;
      return std::nullopt;
    }
    PairingEvent ev = std::move(queue_.front());
    queue_.pop_front();
    return ev;
  }

  void Push(PairingEvent ev) {
    {
      std::lock_guard lock(mu_);
      if (closing_) return;
      // The stream ends after these; what follows belongs to a later stream.
      if (ev.Kind == PairingEventKind::kSuccess || ev.Kind == PairingEventKind::kTimeout ||
          ev.Kind == PairingEventKind::kClientOutdated) {
        closing_ = true;
      }
      queue_.push_back(std::move(ev));
    }
    cv_.notify_all();
  }
  void End() {
    {
      std::lock_guard lock(mu_);
      closing_ = true;
      if (queue_.empty()) ended_ = true;
    }
    cv_.notify_all();
  }
  bool Closing() const {
    std::lock_guard lock(mu_);
    return closing_;
  }

 private:
  Context ctx_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<PairingEvent> queue_;  // guarded by mu_
  bool closing_ = false;            // guarded by mu_: no more events are taken
  bool ended_ = false;              // guarded by mu_: Next has nothing more to give
};

// Calls one client's event handler on a thread of its own, in order, so that the handler may
// call back into the client (which waits on the bridge's reader thread). The thread keeps the
// queue alive until Close, so a handler may even drop the last reference to its client.
class EventQueue : public std::enable_shared_from_this<EventQueue> {
 public:
  static std::shared_ptr<EventQueue> Create() {
    auto q = std::make_shared<EventQueue>();
    q->thread_ = std::jthread([self = q](std::stop_token st) { self->Run(st); });
    return q;
  }

  void SetHandler(EventHandler h) {
    std::lock_guard call(call_mu_);
    handler_ = std::move(h);
  }
  void Push(Event ev) {
    {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(ev));
    }
    cv_.notify_all();
  }
  // Waits for a handler call in progress; no calls after it returns.
  void Close() {
    std::jthread t;
    {
      std::lock_guard lock(mu_);
      t = std::move(thread_);
    }
    if (!t.joinable()) return;
    t.request_stop();
    if (t.get_id() == std::this_thread::get_id()) t.detach();  // from inside the handler
    else t.join();
  }

 private:
  void Run(std::stop_token st) {
    for (;;) {
      Event ev;
      {
        std::unique_lock lock(mu_);
        if (!cv_.wait(lock, st, [&] { return !queue_.empty(); })) return;
        ev = std::move(queue_.front());
        queue_.pop_front();
      }
      std::lock_guard call(call_mu_);
      if (st.stop_requested()) return;
      if (handler_) handler_(ev);
    }
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<Event> queue_;  // guarded by mu_
  std::jthread thread_;      // guarded by mu_
  std::mutex call_mu_;
  EventHandler handler_;  // guarded by call_mu_
};

// What a client object shares with the bridge's reader thread: the connection flags, the device,
// the pairing stream and the event queue. Kept apart from the client so that the reader never
// holds the last reference to something whose destruction talks to the bridge.
struct ClientState {
  std::shared_ptr<BridgeDevice> device;
  std::shared_ptr<EventQueue> events = EventQueue::Create();
  std::atomic<bool> socket_up{false};
  std::atomic<bool> logged_in{false};
  std::mutex mu;
  std::weak_ptr<BridgePairingStream> stream;  // guarded by mu
  Logger log;
  std::function<void(const MessageStatus&)> on_status;

  void ToStream(PairingEvent ev) {
    std::shared_ptr<BridgePairingStream> s;
    {
      std::lock_guard lock(mu);
      s = stream.lock();
    }
    if (s) s->Push(std::move(ev));
  }

  void OnEvent(const Json& msg) {
    std::string kind = GetString(msg, "event");
    int code = static_cast<int>(GetInt(msg, "code"));
    std::string reason = GetString(msg, "reason");
    auto emit = [&](EventKind k) { events->Push(Event{.Kind = k, .Code = code, .Detail = reason}); };
    if (kind == "socket") {
      socket_up = msg.value("up", false);
      if (!socket_up) logged_in = false;
    } else if (kind == "connected") {
      socket_up = true;
      logged_in = msg.value("logged_in", false);
      emit(EventKind::kConnected);
    } else if (kind == "qr") {
      ToStream(PairingEvent{.Kind = PairingEventKind::kCode, .Code = GetString(msg, "code")});
    } else if (kind == "pair_success") {
      auto id = ParseJID(GetString(msg, "id"));
      if (!id) {
        log.Error("whatsapp bridge: unreadable paired identity", {{"err", id.error()}});
        return;
      }
      device->SetIdentity(*id);
      events->Push(Event{.Kind = EventKind::kPairSuccess, .ID = *id});
      ToStream(PairingEvent{.Kind = PairingEventKind::kSuccess, .Name = "success"});
    } else if (kind == "pairing_timeout") {
      socket_up = logged_in = false;
      ToStream(PairingEvent{.Kind = PairingEventKind::kTimeout, .Name = "timeout"});
    } else if (kind == "disconnected") {
      socket_up = logged_in = false;
      emit(EventKind::kDisconnected);
    } else if (kind == "logged_out") {
      socket_up = logged_in = false;
      // The bridge has wiped the revoked keys: the device is no longer paired.
      device->SetIdentity(std::nullopt);
      emit(EventKind::kLoggedOut);
    } else if (kind == "temporary_ban") {
      socket_up = logged_in = false;
      events->Push(Event{.Kind = EventKind::kTemporaryBan,
                         .Code = code,
                         .Expire = std::chrono::seconds(GetInt(msg, "expire")),
                         .Detail = reason});
    } else if (kind == "stream_error") {
      socket_up = logged_in = false;
      emit(EventKind::kStreamError);
    } else if (kind == "connect_failure") {
      socket_up = logged_in = false;
      emit(EventKind::kConnectFailure);
    } else if (kind == "client_outdated") {
      socket_up = logged_in = false;
      emit(EventKind::kClientOutdated);
      ToStream(PairingEvent{.Kind = PairingEventKind::kClientOutdated, .Name = "client_outdated"});
    } else if (kind == "receipt" || kind == "message_failed") {
      MessageStatus st{.ID = GetString(msg, "id"),
                       .Status = kind == "receipt" ? GetString(msg, "status") : "failed",
                       .Code = code,
                       .Permanent = msg.value("permanent", false)};
      if (kind == "message_failed") {
        log.Warn("whatsapp: message refused after sending",
                 {{"message_id", st.ID}, {"code", st.Code}, {"permanent", st.Permanent}});
      }
      if (on_status) on_status(st);
    } else {
      events->Push(Event{.Kind = EventKind::kOther, .Detail = kind});
    }
  }

  ~ClientState() { events->Close(); }

  void OnExit() {
    socket_up = false;
    logged_in = false;
    events->Push(Event{.Kind = EventKind::kDisconnected, .Detail = "whatsapp bridge stopped"});
  }
};

}  // namespace parlevo::whatsapp::internal
