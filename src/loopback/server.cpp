#include "loopback/server.hpp"

#include <httplib.h>

#include <array>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "loopback/connection.hpp"
#include "loopback/lobby.hpp"
#include "loopback/spin.hpp"
#include "platform/socket.hpp"

namespace parlevo::loopback {
namespace {

// Threads for requests whose headers have arrived, grown on demand up to a cap and kept for reuse.
class ElasticPool {
 public:
  explicit ElasticPool(size_t max_threads) : max_(max_threads == 0 ? 1 : max_threads) {}
  ~ElasticPool() { Shutdown(); }

  void Enqueue(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(fn));
    if (idle_ < jobs_.size() && threads_.size() < max_) threads_.emplace_back([this] { Work(); });
    cv_.notify_one();
  }

  // Runs what is queued, then joins; called once nothing enqueues any more.
  void Shutdown() {
    {
      std::lock_guard lock(mu_);
      if (shutdown_) return;
      shutdown_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }

 private:
  void Work() {
    std::unique_lock lock(mu_);
    for (;;) {
      ++idle_;
      cv_.wait(lock, [&] { return shutdown_ || !jobs_.empty(); });
      --idle_;
      if (jobs_.empty()) return;
      std::function<void()> fn = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      fn();
      lock.lock();
    }
  }

  const size_t max_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;  // guarded by mu_
  std::vector<std::thread> threads_;        // guarded by mu_
  size_t idle_ = 0;                         // guarded by mu_
  bool shutdown_ = false;                   // guarded by mu_
};

// How long a thread waits for the next request of a keep-alive connection it has just served.
constexpr auto kLinger = std::chrono::milliseconds(2);

bool WaitReadable(SocketHandle sock, std::chrono::milliseconds wait) {
  platform::PollEntry p{.sock = sock, .events = platform::kSocketReadable};
  const platform::IoResult r = platform::Poll({&p, 1}, SteadyClock::now() + wait);
  return r.ok() && r.count > 0;
}

// Runs each task at once on the caller's thread. The engine's accept loop hands every new socket
// to the lobby this way, which takes no time; threads are given out by the lobby, not per accept.
class Inline final : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override { fn(); }
  void shutdown() override {}
};

thread_local ConnectionStream* current_stream = nullptr;

// The HTTP engine, used for its request parsing and routing; the connections are ours.
class Engine final : public httplib::Server {
 public:
  Engine() {
    set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
      if (current_stream) current_stream->HeadersDone();
      // Replies are never compressed: on these links it saves nothing, and brotli at its default
      // quality spent half a second on the 85 KB dashboard page a browser asked for. The request
      // object is the engine's own, not const, so dropping the header here is well defined.
      const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");
      return HandlerResponse::Unhandled;
    });
  }

  std::function<void(SocketHandle)> on_accept;  // set before listening

  bool Serve(ConnectionStream& strm, bool last, bool& closed) {
    return process_request(strm, last, closed, nullptr);
  }

 private:
  bool process_and_close_socket(socket_t sock) override {
    on_accept(sock);
    return true;
  }
};

Request Convert(const httplib::Request& h) {
  Request r;
  r.method = h.method;
  r.path = h.path;
  r.target = h.target;
  r.headers.reserve(h.headers.size());
  for (const auto& [k, v] : h.headers) r.headers.emplace_back(k, v);
  for (const auto& [k, v] : h.params) r.query.emplace(k, v);
  r.remote_addr = h.remote_addr;
  r.local_addr = h.local_addr;
  r.local_port = h.local_port;
  return r;
}

// A body of declared length read straight from the connection as the handler asks for it.
class DeclaredBodyStream final : public BodyStream {
 public:
  DeclaredBodyStream(ConnectionStream* strm, uint64_t length, SteadyClock::time_point deadline)
      : strm_(strm), left_(length), deadline_(deadline) {}

  Result<size_t> Read(char* buf, size_t n) override {
    if (failed_) return Fail(*failed_);
    if (left_ == 0 || n == 0) return size_t{0};
    const ssize_t got = SteadyClock::now() > deadline_
                            ? -1
                            : strm_->read(buf, static_cast<size_t>(std::min<uint64_t>(n, left_)));
    if (got <= 0) {
      failed_ = Error(SteadyClock::now() > deadline_ ? "i/o timeout" : "unexpected EOF");
      return Fail(*failed_);
    }
    left_ -= static_cast<uint64_t>(got);
    return static_cast<size_t>(got);
  }
  uint64_t Remaining() const override { return left_; }
  // The connection is in step for a next request only when the body was read to its end.
  bool Consumed() const { return left_ == 0 && !failed_; }

 private:
  ConnectionStream* const strm_;
  uint64_t left_;
  const SteadyClock::time_point deadline_;
  std::optional<Error> failed_;
};

}  // namespace

// Everything the server runs: the engine with its accept loop, the lobby where connections wait
// for their next request, and the threads that serve requests. Server::Shutdown ends all of them
// before it returns, so no handler outlives what the caller destroys next.
struct Server::Core {
  Core(Handler h, ServerOptions o)
      : handler(std::move(h)),
        options(std::move(o)),
        lobby(options, [this](std::shared_ptr<Conn> c) { Dispatch(std::move(c)); }),
        pool(options.max_threads) {}

  const Handler handler;
  const ServerOptions options;
  Engine srv;
  Lobby lobby;
  ElasticPool pool;
  std::thread thread;  // the engine's accept loop
  std::atomic<bool> stopping{false};
  SocketHandle listener = platform::kInvalidSocket;  // the listening socket, set before bind

  std::mutex mu;
  std::condition_variable cv;
  bool accept_done = false;              // guarded by mu: the accept loop has returned
  std::unordered_set<Conn*> busy;        // guarded by mu: connections queued for or on a thread
  std::unordered_map<std::string, size_t> per_address;  // guarded by mu: open connections by source

  void Accept(SocketHandle sock) {
    platform::SetNoDelay(sock);
    const auto now = SteadyClock::now();
    auto c = std::make_shared<Conn>(sock, options, now);
    // The first request gets the header limit from the moment of accept, not the idle limit.
    c->deadline = now + options.header_timeout;
    if (stopping) return;
    if (options.max_conns_per_address > 0) {
      std::string from = platform::PeerAddress(sock).ip;
      std::lock_guard lock(mu);
      size_t& open = per_address[from];
      if (open >= options.max_conns_per_address) {
        if (open == 0) per_address.erase(from);
        c->Refuse("HTTP/1.1 503 Service Unavailable");
        return;  // closed as c goes
      }
      ++open;
      c->on_close = [this, from = std::move(from)] {
        std::lock_guard lock(mu);
        auto it = per_address.find(from);
        if (it != per_address.end() && --it->second == 0) per_address.erase(it);
      };
    }
    lobby.Add(std::move(c));
  }

  void Dispatch(std::shared_ptr<Conn> c) {
    {
      std::lock_guard lock(mu);
      busy.insert(c.get());
    }
    pool.Enqueue([this, c] { ServeConnection(c); });
  }

  // Serves requests while whole ones are buffered, then gives the connection back to the lobby.
  void ServeConnection(const std::shared_ptr<Conn>& c) {
    current_stream = &c->strm;
    bool keep = false;
    for (;;) {
      if (stopping) break;
      c->strm.BeginRequest(c->request_start);
      const bool last = ++c->served >= std::max<size_t>(options.keep_alive_max_requests, 1);
      bool closed = false;
      const bool served = srv.Serve(c->strm, last || stopping, closed);
      const bool ok = c->strm.Flush() && served;
      // After a framing error, a time-out or a body not read in full the next bytes cannot be
      // trusted to start a request: the connection ends.
      if (!ok || closed || last || !c->strm.Reusable()) break;
      c->request_start = SteadyClock::now();
      // A client that sends its next request straight after the reply is served on this thread;
      // the short wait saves the trip through the lobby and never holds the thread for long.
      if (!c->strm.HasBuffered()) {
        std::optional<platform::IoResult> r;
        // Each try asks the socket first: a read with nothing there would still clear its buffer.
        if (c->follows_quickly) {
          r = SpinFor(options.spin_for_next, [&] {
            return WaitReadable(c->sock, std::chrono::milliseconds(0))
                       ? c->strm.FillNow()
                       : platform::IoResult{.status = platform::IoStatus::kWouldBlock};
          });
        }
        if (!r && WaitReadable(c->sock, kLinger)) r = c->strm.FillNow();
        // Spinning pays only for a client whose next request follows at once; one that pauses
        // (a browser polling) is waited for asleep until it sends quickly again.
        c->follows_quickly = r && SteadyClock::now() - c->request_start < options.spin_for_next;
        if (r && (!r->ok() || r->count == 0)) break;
      }
      const auto next = c->strm.ScanHeader();
      if (next == ConnectionStream::Header::kComplete) continue;
      if (next == ConnectionStream::Header::kTooLarge) {
        c->Refuse("HTTP/1.1 431 Request Header Fields Too Large");
        break;
      }
      keep = true;
      break;
    }
    current_stream = nullptr;
    {
      std::lock_guard lock(mu);
      busy.erase(c.get());
      cv.notify_all();
    }
    // Out of the busy set first: the lobby may hand it to another thread at once.
    if (keep) {
      c->receiving = c->strm.HasBuffered();
      c->deadline = c->request_start + (c->receiving ? options.header_timeout : options.idle_timeout);
      lobby.Add(c);
    }
  }

  void BeginStop() {
    stopping = true;
    lobby.Stop();
    srv.stop();
  }

  // Waits until the accept loop has returned and no connection is being served, or ctx ends.
  bool WaitIdle(const Context& ctx) {
    std::unique_lock lock(mu);
    // The stop token has no hook into a plain condition variable, so wake now and then to look.
    while (!(accept_done && busy.empty())) {
      if (ctx.Done()) return false;
      auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
      if (ctx.deadline() && *ctx.deadline() < until) until = *ctx.deadline();
      cv.wait_until(lock, until);
    }
    return true;
  }

  // Ends the reads and writes of the requests still being served, so their handlers return soon.
  void CutBusy() {
    std::lock_guard lock(mu);
    for (Conn* c : busy) platform::ShutdownSocket(c->sock);
  }

  void Serve(Request& req, httplib::Response& hres) {
    Response res;
    try {
      handler(req, res);
    } catch (...) {
      res = Response{};
      res.Set(500, "text/plain; charset=utf-8", "internal error\n");
    }
    hres.status = res.status;
    for (auto& [k, v] : res.headers) {
      if (HeaderNameEqual(k, "Content-Length")) continue;
      hres.set_header(k, v);
    }
    hres.body = std::move(res.body);
  }

  // Runs the body gate: true when the request was refused (and answered) before its body.
  bool Gate(const Request& req, httplib::Response& hres, int64_t* limit, std::shared_ptr<void>* hold,
            bool* stream = nullptr) {
    *limit = EffectiveMaxBody(options.max_body);
    if (!options.body_gate) return false;
    BodyGate g = options.body_gate(req);
    if (g.refuse) {
      if (current_stream) current_stream->MarkBroken();  // the unread body ends the connection
      hres.status = g.refuse->status;
      for (auto& [k, v] : g.refuse->headers)
        if (!HeaderNameEqual(k, "Content-Length")) hres.set_header(k, v);
      hres.set_header("Connection", "close");
      hres.body = std::move(g.refuse->body);
      return true;
    }
    *limit = std::max<int64_t>(g.max_body, 0);
    *hold = std::move(g.hold);
    if (stream) *stream = g.stream;
    return false;
  }

  void Plain(const httplib::Request& hreq, httplib::Response& hres) {
    Request req = Convert(hreq);
    req.body = hreq.body;
    // The engine reads no body for GET or OPTIONS; one sent anyway is read here, so that it is
    // signed over like any other and does not linger on the connection as the next request.
    const std::string length = hreq.get_header_value("Content-Length");
    std::shared_ptr<void> hold;
    if (req.body.empty() && !length.empty() && current_stream) {
      int64_t limit = 0;
      if (Gate(req, hres, &limit, &hold)) return;
      ReadDeclaredBody(length, req, limit);
    }
    Serve(req, hres);
  }

  void ReadDeclaredBody(const std::string& length, Request& req, int64_t max_body) {
    uint64_t want = 0;
    auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), want);
    if (ec != std::errc() || end != length.data() + length.size()) {
      req.body_error = Error("invalid Content-Length");
      current_stream->MarkBroken();
      return;
    }
    const uint64_t limit = static_cast<uint64_t>(max_body);
    std::array<char, 16384> buf;
    for (uint64_t got = 0; got < want;) {
      ssize_t n = current_stream->read(buf.data(), static_cast<size_t>(std::min<uint64_t>(buf.size(), want - got)));
      if (n <= 0) {
        req.body_error = Error("unexpected EOF");
        current_stream->MarkBroken();
        return;
      }
      if (got < limit) req.body.append(buf.data(), static_cast<size_t>(std::min<uint64_t>(n, limit - got)));
      got += static_cast<uint64_t>(n);
    }
    if (want > limit) req.body_error = Error(kErrBodyTooLarge);
  }

  void WithBody(const httplib::Request& hreq, httplib::Response& hres,
                const httplib::ContentReader& reader) {
    Request req = Convert(hreq);
    int64_t gate_limit = 0;
    std::shared_ptr<void> hold;
    bool stream = false;
    if (Gate(req, hres, &gate_limit, &hold, &stream)) return;
    const size_t limit = static_cast<size_t>(gate_limit);
    uint64_t declared = 0;
    const std::string length = hreq.get_header_value("Content-Length");
    const bool has_length =
        !length.empty() && std::from_chars(length.data(), length.data() + length.size(), declared).ec == std::errc();
    const auto deadline = std::chrono::steady_clock::now() + options.request_timeout;
    if (stream && has_length && !hreq.has_header("Transfer-Encoding") && current_stream) {
      // The engine has not touched the body: the handler reads it from the connection itself.
      DeclaredBodyStream body(current_stream, declared, deadline);
      req.body_stream = &body;
      hres.status = -1;
      Serve(req, hres);
      if (!body.Consumed()) {
        current_stream->MarkBroken();  // what is left of the body cannot start a request
        hres.set_header("Connection", "close");
      }
      return;
    }
    // Room for the declared body at once (within the limit the gate allowed), not grown by copies.
    if (has_length) req.body.reserve(static_cast<size_t>(std::min<uint64_t>(declared, limit)));
    bool too_large = false, timed_out = false;
    const bool ok = reader([&](const char* data, size_t n) {
      if (std::chrono::steady_clock::now() > deadline) {
        timed_out = true;
        return false;
      }
      // Past the limit the rest is read and dropped so the connection stays in step.
      if (too_large) return true;
      if (req.body.size() + n > limit) {
        req.body.append(data, limit - req.body.size());
        too_large = true;
        return true;
      }
      req.body.append(data, n);
      return true;
    });
    if (too_large || (!ok && hres.status == 413)) {
      req.body_error = Error(kErrBodyTooLarge);
    } else if (timed_out) {
      req.body_error = Error("i/o timeout");
    } else if (!ok) {
      req.body_error = Error("unexpected EOF");
    }
    if ((timed_out || !ok) && !too_large && hres.status != 413 && current_stream) current_stream->MarkBroken();
    hres.status = -1;
    Serve(req, hres);
  }
};

Server::Server(Handler handler, ServerOptions options)
    : core_(std::make_shared<Core>(std::move(handler), options)), options_(std::move(options)) {}

Server::~Server() {
  if (started_ && !stopped_) (void)Shutdown(Context().WithTimeout(std::chrono::seconds(5)));
}

Status Server::Start() {
  if (started_) return Fail("loopback: listen: server already started");
  if (Status st = platform::EnsureSockets(); !st) return Fail(Wrap(st.error(), "loopback: listen"));
  Engine& srv = core_->srv;
  Core* core = core_.get();
  srv.new_task_queue = [] { return new Inline(); };
  srv.on_accept = [core](SocketHandle sock) { core->Accept(sock); };
  srv.set_tcp_nodelay(true);
  srv.set_socket_options([core](socket_t sock) {
    // A restarted service binds again while old connections linger; no other program may take
    // the port meanwhile.
    platform::SetExclusiveAddressReuse(sock);
    platform::SetNoDelay(sock);
    core->listener = sock;
  });
  srv.set_payload_max_length(static_cast<size_t>(
      options_.max_payload > 0 ? options_.max_payload : EffectiveMaxBody(options_.max_body)));
  // Only for the Keep-Alive header of replies, which would otherwise announce the engine's own.
  srv.set_keep_alive_max_count(std::max<size_t>(options_.keep_alive_max_requests, 1));
  srv.set_keep_alive_timeout(options_.idle_timeout.count());

  // One catch-all route per method; our own router does the matching.
  const std::string any = ".*";
  auto plain = [core](const httplib::Request& q, httplib::Response& r) { core->Plain(q, r); };
  auto with_body = [core](const httplib::Request& q, httplib::Response& r,
                          const httplib::ContentReader& rd) { core->WithBody(q, r, rd); };
  srv.Get(any, plain);
  srv.Options(any, plain);
  srv.Post(any, with_body);
  srv.Put(any, with_body);
  srv.Patch(any, with_body);
  srv.Delete(any, with_body);

  platform::ClearSocketError();
  int port = options_.port == 0 ? srv.bind_to_any_port(options_.host)
                                : (srv.bind_to_port(options_.host, options_.port) ? options_.port : -1);
  if (port <= 0) {
    const int err = platform::LastSocketError();
    std::string cause = err != 0 ? platform::SocketErrorText(err)
                                 : "cannot bind " + options_.host + ":" + std::to_string(options_.port);
    return Fail("loopback: listen: " + cause);
  }
  // The engine listens with a backlog of 5; a burst of clients connecting at once (the dashboard
  // opens several) would see their handshakes dropped and retried a second later.
  if (core_->listener != platform::kInvalidSocket) (void)platform::Listen(core_->listener);
  port_ = port;
  started_ = true;
  core_->lobby.Start();
  core_->thread = std::thread([core] {
    core->srv.listen_after_bind();
    {
      std::lock_guard lock(core->mu);
      core->accept_done = true;
    }
    core->cv.notify_all();
  });
  // stop() only acts on a running loop; wait until it runs so that an early Shutdown is not lost.
  std::unique_lock lock(core_->mu);
  while (!srv.is_running() && !core_->accept_done) {
    lock.unlock();
    std::this_thread::yield();
    lock.lock();
  }
  return Ok();
}

std::string Server::Addr() const {
  if (!started_) return "";
  return options_.host + ":" + std::to_string(port_);
}

int Server::Port() const { return started_ ? port_ : 0; }

Status Server::Shutdown(const Context& ctx) {
  if (!started_ || stopped_) return Ok();
  stopped_ = true;
  Core& core = *core_;
  core.BeginStop();
  const bool finished = core.WaitIdle(ctx);
  if (!finished) {
    // Past the deadline: cut the connections still served and wait for their handlers all the
    // same, because they use what the caller tears down once this returns.
    core.CutBusy();
    (void)core.WaitIdle(Context());
  }
  core.thread.join();
  core.lobby.Join();
  core.pool.Shutdown();
  if (finished) return Ok();
  Status st = ctx.Err();
  return Fail(Wrap(st ? Error(kDeadlineExceeded) : st.error(), "loopback: shutdown"));
}

}  // namespace parlevo::loopback
