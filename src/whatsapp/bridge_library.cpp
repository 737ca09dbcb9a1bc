#include "whatsapp/bridge_library.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "base/json.hpp"
#include "outbox/sender.hpp"
#include "platform/child.hpp"
#include "platform/host.hpp"


namespace parlevo::whatsapp {
namespace {

namespace fs = std::filesystem;
using json::Json;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::seconds kDisconnectTimeout{5};
constexpr size_t kMaxLogLine = 16 * 1024;

// Not connected in both senses the service reads: the library's "not connected" text, and the
// outbox's class that retries without blaming the account.
Error NotConnected(std::string_view why) {
  std::string text = "websocket not connected";
  if (!why.empty() && why != text) text += " (" + std::string(why) + ")";
  return Error(kErrClientNotConnected, std::move(text)).Also(outbox::ErrNotConnected);
}

// The bridge's error reply as the contract's errors.
Error ReplyError(const std::string& code, const std::string& text) {
  if (code == "not_connected") {
    Error e(kErrClientNotConnected,
            text.find("not connected") != std::string::npos ? text : "websocket not connected: " + text);
    return e.Also(outbox::ErrNotConnected);
  }
  if (code == "not_logged_in") return Error(kErrClientNotLoggedIn);
  if (code == "already_connected") {
    return Error(kErrAlreadyConnected,
                 text.find("already connected") != std::string::npos ? text : "already connected: " + text);
  }
  if (code == "bad_request" || code == "unknown_op") return Error("whatsapp bridge: " + text);
  // Library refusals keep their own text: the delivery code classifies sends by it.
  return Error(text.empty() ? "whatsapp bridge: " + code : text);
}

LogLevel PinoLevel(int64_t level) {
  if (level >= 50) return LogLevel::kError;
  if (level >= 40) return LogLevel::kWarn;
  if (level >= 30) return LogLevel::kInfo;
  return LogLevel::kDebug;
}

// One stderr line of the bridge (pino JSON, or anything a crashing runtime prints) into our log.
void ForwardLogLine(const Logger& log, std::string line) {
  if (line.size() > kMaxLogLine) line.resize(kMaxLogLine);
  auto parsed = json::Parse(line);
  if (!parsed || !parsed->is_object()) {
    log.Warn("whatsapp bridge output", {{"line", line}});
    return;
  }
  const Json& j = *parsed;
  LogLevel level = PinoLevel(j.value("level", int64_t{40}));
  std::string msg = j.contains("msg") && j["msg"].is_string() ? j["msg"].get<std::string>() : "whatsapp bridge";
  std::vector<LogAttr> attrs;
  for (const auto& [k, v] : j.items()) {
    if (k == "level" || k == "time" || k == "msg" || k == "pid" || k == "hostname") continue;
    if (v.is_string()) attrs.push_back({k, v.get<std::string>()});
    else if (v.is_number_integer()) attrs.push_back({k, v.get<int64_t>()});
    else if (v.is_boolean()) attrs.push_back({k, v.get<bool>()});
    else attrs.push_back({k, json::Encode(v)});
  }
  log.Log(level, msg, attrs);
}

std::string GetString(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}
int64_t GetInt(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_number() ? it->get<int64_t>() : 0;
}

// ---------------------------------------------------------------------------------------------
// The child process and its framing.

// One running bridge. Replies are matched to requests by ID; events and the process's end go to
// the callbacks, called on the stdout reader thread.
// THREAD-SAFETY: Call and Stop may be called from any thread, but never from the callbacks.
class BridgeProcess {
 public:
  using EventFn = std::function<void(const Json&)>;
  using ExitFn = std::function<void()>;

  BridgeProcess(Logger log, EventFn on_event, ExitFn on_exit)
      : log_(std::move(log)), on_event_(std::move(on_event)), on_exit_(std::move(on_exit)) {}
  ~BridgeProcess() { Stop(std::chrono::milliseconds(2000)); }
  BridgeProcess(const BridgeProcess&) = delete;
  BridgeProcess& operator=(const BridgeProcess&) = delete;

  Status Start(const Context& ctx, const std::string& node, const std::string& script,
               const std::string& db_path, const std::vector<std::string>& env,
               std::chrono::milliseconds timeout);
  Result<Json> Call(const Context& ctx, std::string_view op, Json args, std::chrono::milliseconds dflt);
  // Ends the bridge: end of input, then a request to end, then the kill, each after `step`.
  // Idempotent.
  void Stop(std::chrono::milliseconds step);
  bool Exited() const {
    std::lock_guard lock(mu_);
    return exited_;
  }
  int pid() const { return child_ ? child_->pid() : 0; }

 private:
  struct Pending {
    bool done = false;
    Json reply;
  };
  void ReadStdout();
  void ReadStderr();
  void HandleLine(const std::string& line);

  Logger log_;
  EventFn on_event_;
  ExitFn on_exit_;
  std::unique_ptr<platform::Child> child_;  // set once by Start, before the reader threads

  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  bool ready_ = false;              // guarded by mu_
  bool exited_ = false;             // guarded by mu_: the child was reaped
  std::string fatal_;               // guarded by mu_
  int64_t next_id_ = 1;             // guarded by mu_
  std::map<int64_t, Pending> pending_;  // guarded by mu_

  std::thread out_thread_, err_thread_;
  std::once_flag stop_once_;
};

Status BridgeProcess::Start(const Context& ctx, const std::string& node, const std::string& script,
                            const std::string& db_path, const std::vector<std::string>& env,
                            std::chrono::milliseconds timeout) {
  auto child = platform::Child::Start({.argv = {node, script, "--db", db_path}, .env = env});
  if (!child) return Fail("whatsapp bridge: " + child.error().message());
  child_ = std::move(*child);
  out_thread_ = std::thread([this] { ReadStdout(); });
  err_thread_ = std::thread([this] { ReadStderr(); });

  Context wait_ctx = ctx.WithTimeout(timeout);
  std::unique_lock lock(mu_);
  wait_ctx.Wait(cv_, lock, [&] { return ready_ || exited_ || !fatal_.empty(); });
  if (ready_) return Ok();
  std::string why = !fatal_.empty() ? fatal_ : exited_ ? "exited before it was ready" : "not ready in time";
  lock.unlock();
  Stop(std::chrono::milliseconds(1000));
  return Fail("whatsapp bridge: " + why);
}

namespace {

// Reads a stream to its end, handing over each line without its line feed. A line longer than
// max_line (0: no limit) is handed over in pieces rather than held in memory; an unterminated
// last line is handed over at the end when flush_tail is set.
void ReadLines(const std::function<size_t(char*, size_t)>& read, size_t max_line, bool flush_tail,
               const std::function<void(std::string)>& on_line) {
  std::string buf;
  std::vector<char> chunk(65536);
  for (size_t n; (n = read(chunk.data(), chunk.size())) > 0;) {
    buf.append(chunk.data(), n);
    size_t start = 0;
    for (size_t nl; (nl = buf.find('\n', start)) != std::string::npos; start = nl + 1) {
      on_line(buf.substr(start, nl - start));
    }
    buf.erase(0, start);
    if (max_line > 0 && buf.size() > max_line) {
      on_line(std::move(buf));
      buf.clear();
    }
  }
  if (flush_tail && !buf.empty()) on_line(std::move(buf));
}

}  // namespace

void BridgeProcess::ReadStdout() {
  ReadLines([this](char* b, size_t n) { return child_->ReadOutput(b, n); }, 0, false,
            [this](std::string line) { HandleLine(std::move(line)); });
  platform::ChildExit end = child_->Wait();
  {
    std::lock_guard lock(mu_);
    exited_ = true;
  }
  cv_.notify_all();
  if (end.signal != 0) log_.Warn("whatsapp bridge stopped", {{"signal", end.signal}, {"pid", pid()}});
  else if (end.exit_code != 0) log_.Warn("whatsapp bridge stopped", {{"exit_code", end.exit_code}, {"pid", pid()}});
  if (on_exit_) on_exit_();
}

void BridgeProcess::ReadStderr() {
  ReadLines([this](char* b, size_t n) { return child_->ReadErrors(b, n); }, kMaxLogLine, true, [this](std::string line) {
    if (!line.empty()) ForwardLogLine(log_, line);
  });
}

void BridgeProcess::Stop(std::chrono::milliseconds step) {
  if (!child_) return;
  std::call_once(stop_once_, [&] {
    // A request still being written means the bridge has stopped reading: closing its input
    // would wait for that write, so go straight to ending it. Each step waits on the process
    // itself, with a deadline: its output may stay open after it has ended (a program that
    // inherited the pipe), and the end of the output is not what we wait for.
    bool ended = false;
    if (child_->CloseInput()) ended = child_->WaitFor(step);
    if (!ended) {
      child_->Terminate();
      ended = child_->WaitFor(step);
    }
    if (!ended) {
      child_->Kill();
      ended = child_->WaitFor(step);
      if (!ended) log_.Error("whatsapp bridge did not end after the kill", {{"pid", pid()}});
    }
    // The readers end with the output; when something else still holds it open, they are told
    // to give up so that the joins below cannot wait for ever.
    {
      std::unique_lock lock(mu_);
      if (!cv_.wait_until(lock, Clock::now() + step, [&] { return exited_; })) {
        lock.unlock();
        log_.Warn("whatsapp bridge output still open after its end; abandoning it", {{"pid", pid()}});
        child_->AbandonOutput();
      }
    }
    child_->CloseInput();  // the stuck write has failed by now
    for (std::thread* t : {&out_thread_, &err_thread_}) {
      if (!t->joinable()) continue;
      if (t->get_id() == std::this_thread::get_id()) t->detach();
      else t->join();
    }
  });
}

Result<Json> BridgeProcess::Call(const Context& ctx, std::string_view op, Json args,
                                 std::chrono::milliseconds dflt) {
  int64_t id;
  {
    std::lock_guard lock(mu_);
    if (exited_ || !child_) return Fail(NotConnected("whatsapp bridge stopped"));
    id = next_id_++;
    pending_[id];
  }
  args["id"] = id;
  args["op"] = std::string(op);
  std::string line = args.dump(-1, ' ', false, Json::error_handler_t::replace);
  line += '\n';
  bool written = child_->Write(line);
  std::unique_lock lock(mu_);
  if (!written) {
    pending_.erase(id);
    return Fail(NotConnected("whatsapp bridge stopped"));
  }
  Context wait_ctx = ctx.deadline() ? ctx : ctx.WithTimeout(dflt);
  wait_ctx.Wait(cv_, lock, [&] { return pending_[id].done || exited_; });
  Pending p = std::move(pending_[id]);
  pending_.erase(id);
  if (!p.done) {
    if (exited_) return Fail(NotConnected("whatsapp bridge stopped"));
    if (ctx.Canceled()) return Fail(kCanceled);
    return Fail(kDeadlineExceeded);
  }
  lock.unlock();
  if (p.reply.value("ok", false)) return p.reply.contains("result") ? p.reply["result"] : Json::object();
  return Fail(ReplyError(GetString(p.reply, "code"), GetString(p.reply, "error")));
}


void BridgeProcess::HandleLine(const std::string& line) {
  auto parsed = json::Parse(line);
  if (!parsed || !parsed->is_object()) {
    log_.Warn("whatsapp bridge: unreadable protocol line", {{"line", line.substr(0, 200)}});
    return;
  }
  Json& msg = *parsed;
  if (msg.contains("event")) {
    std::string ev = GetString(msg, "event");
    if (ev == "ready" || ev == "fatal") {
      {
        std::lock_guard lock(mu_);
        if (ev == "ready") ready_ = true;
        else fatal_ = GetString(msg, "error");
      }
      cv_.notify_all();
      return;
    }
    if (on_event_) on_event_(msg);
    return;
  }
  if (!msg.contains("id") || !msg["id"].is_number_integer()) {
    log_.Warn("whatsapp bridge: reply without a request", {{"err", GetString(msg, "error")}});
    return;
  }
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(msg["id"].get<int64_t>());
    if (it == pending_.end()) return;  // its caller gave up waiting
    it->second.done = true;
    it->second.reply = std::move(msg);
  }
  cv_.notify_all();
}

// ---------------------------------------------------------------------------------------------
// Devices, pairing streams and event delivery.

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

}  // namespace

// ---------------------------------------------------------------------------------------------

struct BridgeShared {
  BridgeOptions options;
  std::mutex mu;
  DeviceProps props;                   // guarded by mu
  MessageStatusHandler status_handler;  // guarded by mu
};

namespace {

// The session store: the bridge process on one database file. Restarts the process on demand
// after it died; Close ends it for good.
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

Result<std::string> BridgeClient::SendMedia(const Context& ctx, const JID& to, const MediaMessage& msg) {
  const char* cls = "document";
  switch (msg.Class) {
    case MediaClass::kDocument: cls = "document"; break;
    case MediaClass::kImage: cls = "image"; break;
    case MediaClass::kVideo: cls = "video"; break;
    case MediaClass::kAudio: cls = "audio"; break;
  }
  Json args = {{"jid", to.String()},     {"class", cls},           {"mimetype", msg.MimeType},
               {"caption", msg.Caption}, {"file_name", msg.FileName}, {"title", msg.Title},
               {"path", msg.Path}};
  ASSIGN_OR_RETURN(Json r, ClientCall(ctx, "send_media", std::move(args)));
  return GetString(r, "id");
}

}  // namespace

std::string FindNode() {
  if (const char* env = std::getenv("PARLEVO_NODE"); env && *env) return env;
  const std::string name = std::string("node") + platform::kExecutableSuffix;
  std::error_code ec;
  // The installer ships a runtime beside the service on Windows; it wins over whatever PATH has.
  if (platform::kIsWindows) {
    if (auto exe = platform::ExecutablePath()) {
      fs::path bundled = fs::path(*exe).parent_path() / name;
      if (platform::IsExecutableFile(bundled.string())) return bundled.string();
    }
  }
#ifdef PARLEVO_PINNED_NODE
  // The build's pinned runtime, for a system whose own node is too old for the bridge.
  if (platform::IsExecutableFile(PARLEVO_PINNED_NODE)) return PARLEVO_PINNED_NODE;
#endif
  const char* path = std::getenv("PATH");
  if (!path) return "";
  std::string_view rest(path);
  while (!rest.empty()) {
    size_t cut = rest.find(platform::kPathListSeparator);
    std::string_view dir = rest.substr(0, cut);
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
    if (dir.empty()) continue;  // an empty entry would mean the working directory: never trusted
    fs::path candidate = fs::path(dir) / name;
    if (candidate.is_absolute() && platform::IsExecutableFile(candidate.string())) return candidate.string();
  }
  return "";
}

std::string FindBridgeScript() {
  std::error_code ec;
  if (auto exe = platform::ExecutablePath()) {
    fs::path installed = fs::path(*exe).parent_path() / "wa-bridge" / "src" / "bridge.mjs";
    if (fs::is_regular_file(installed, ec)) return installed.string();
  }
#ifdef PARLEVO_BRIDGE_SOURCE_DIR
  fs::path source = fs::path(PARLEVO_BRIDGE_SOURCE_DIR) / "src" / "bridge.mjs";
  if (fs::is_regular_file(source, ec)) return source.string();
#endif
  return "";
}

BridgeLibrary::BridgeLibrary(BridgeOptions options) : shared_(std::make_shared<BridgeShared>()) {
  shared_->options = std::move(options);
}

BridgeLibrary::~BridgeLibrary() = default;

void BridgeLibrary::SetDeviceProps(const DeviceProps& props) {
  std::lock_guard lock(shared_->mu);
  shared_->props = props;
}

void BridgeLibrary::OnMessageStatus(MessageStatusHandler handler) {
  std::lock_guard lock(shared_->mu);
  shared_->status_handler = std::move(handler);
}

Result<std::shared_ptr<SessionStore>> BridgeLibrary::OpenStore(const Context& ctx, const std::string& path,
                                                               Logger logger) {
  auto store = std::make_shared<BridgeStore>(shared_, path, std::move(logger));
  RETURN_IF_ERROR(store->Process(ctx));
  return std::shared_ptr<SessionStore>(store);
}

Result<std::shared_ptr<LibraryClient>> BridgeLibrary::NewClient(const Context& ctx, SessionStore& store,
                                                                std::shared_ptr<Device> device, Logger) {
  auto* bs = dynamic_cast<BridgeStore*>(&store);
  if (!bs) return Fail("whatsapp bridge: store was not opened by the bridge library");
  auto bd = std::dynamic_pointer_cast<BridgeDevice>(device);
  if (!bd) return Fail("whatsapp bridge: device does not belong to the bridge's store");
  auto client = std::make_shared<BridgeClient>(bs->shared_from_this(), std::move(bd));
  RETURN_IF_ERROR(client->Register(ctx));
  return std::shared_ptr<LibraryClient>(client);
}

int BridgeLibrary::ProcessID(SessionStore& store) {
  auto* bs = dynamic_cast<BridgeStore*>(&store);
  return bs ? bs->Pid() : 0;
}

Result<std::string> BridgeLibrary::StatusJSON(const Context& ctx, SessionStore& store) {
  auto* bs = dynamic_cast<BridgeStore*>(&store);
  if (!bs) return Fail("whatsapp bridge: store was not opened by the bridge library");
  ASSIGN_OR_RETURN(Json r, bs->Call(ctx, "status"));
  return json::Encode(r);
}

}  // namespace parlevo::whatsapp
