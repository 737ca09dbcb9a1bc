#include "loopback/server.hpp"

#include <httplib.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace parlevo::loopback {
namespace {

// Gives every connection a thread of its own up to a cap, so that idle keep-alive connections
// (which hold their thread until the idle timeout) cannot leave new requests waiting in a queue
// behind them, as a fixed pool would.
class ElasticPool final : public httplib::TaskQueue {
 public:
  explicit ElasticPool(size_t max_threads) : max_(max_threads == 0 ? 1 : max_threads) {}
  ~ElasticPool() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(fn));
    if (idle_ < jobs_.size() && threads_.size() < max_) threads_.emplace_back([this] { Work(); });
    cv_.notify_one();
  }

  // Called by the listening thread, the only caller of enqueue, once it stopped accepting.
  void shutdown() override {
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

void SetFlag(int sock, int level, int name) {
  int yes = 1;
  setsockopt(sock, level, name, &yes, sizeof(yes));
}

void ListenerOptions(int sock) {
  // Lets a restarted service bind again while old connections linger in TIME_WAIT; unlike
  // SO_REUSEPORT it does not let a second process share a port that is in use.
  SetFlag(sock, SOL_SOCKET, SO_REUSEADDR);
  SetFlag(sock, IPPROTO_TCP, TCP_NODELAY);
}

using SteadyClock = std::chrono::steady_clock;

int MillisUntil(SteadyClock::time_point t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - SteadyClock::now()).count();
  if (ms <= 0) return 0;
  return ms > INT32_MAX ? INT32_MAX : static_cast<int>(ms);
}

// Waits until fd has the events or the time passes; true when it has them.
bool PollFor(int fd, short events, SteadyClock::time_point until) {
  for (;;) {
    pollfd p{.fd = fd, .events = events, .revents = 0};
    int n = poll(&p, 1, MillisUntil(until));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return false;
  }
}

std::string AddressText(const sockaddr_storage& ss, int* port) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, buf, sizeof(buf));
    *port = ntohs(a->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof(buf));
    *port = ntohs(a->sin6_port);
  }
  return buf;
}

// One accepted connection as the HTTP engine reads and writes it: buffered reads (the engine
// reads request lines a byte at a time), a per-read timeout, and a deadline for the request as a
// whole that the server moves from "headers" to "whole request" once the headers are in.
class ConnectionStream final : public httplib::Stream {
 public:
  ConnectionStream(int sock, const ServerOptions& o) : sock_(sock), opts_(o) {}

  void BeginRequest() {
    start_ = SteadyClock::now();
    deadline_ = start_ + opts_.header_timeout;
  }
  void HeadersDone() { deadline_ = start_ + opts_.request_timeout; }
  bool HasBuffered() const { return off_ < len_; }

  bool is_readable() const override {
    if (HasBuffered()) return true;
    return PollFor(sock_, POLLIN, std::min(deadline_, SteadyClock::now() + opts_.header_timeout));
  }
  bool is_writable() const override {
    return PollFor(sock_, POLLOUT, SteadyClock::now() + opts_.write_timeout);
  }
  ssize_t read(char* ptr, size_t size) override {
    if (HasBuffered()) {
      size_t n = std::min(size, len_ - off_);
      std::memcpy(ptr, buf_.data() + off_, n);
      off_ += n;
      return static_cast<ssize_t>(n);
    }
    if (!is_readable()) return -1;
    if (size >= buf_.size()) return Recv(ptr, size);
    ssize_t n = Recv(buf_.data(), buf_.size());
    if (n <= 0) return n;
    size_t give = std::min(size, static_cast<size_t>(n));
    std::memcpy(ptr, buf_.data(), give);
    off_ = give;
    len_ = static_cast<size_t>(n);
    return static_cast<ssize_t>(give);
  }
  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    for (;;) {
      ssize_t n = send(sock_, ptr, size, MSG_NOSIGNAL);
      if (n >= 0 || errno != EINTR) return n;
    }
  }
  // Asked for on every request; the addresses of a connection do not change.
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    if (remote_port_ < 0) remote_ip_ = Address(getpeername, &remote_port_);
    ip = remote_ip_;
    port = remote_port_;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    if (local_port_ < 0) local_ip_ = Address(getsockname, &local_port_);
    ip = local_ip_;
    port = local_port_;
  }
  socket_t socket() const override { return sock_; }

 private:
  ssize_t Recv(char* p, size_t n) {
    for (;;) {
      ssize_t r = recv(sock_, p, n, 0);
      if (r >= 0 || errno != EINTR) return r;
    }
  }

  std::string Address(int (*query)(int, sockaddr*, socklen_t*), int* port) const {
    sockaddr_storage ss{};
    socklen_t len = sizeof(ss);
    *port = 0;
    if (query(sock_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
    return AddressText(ss, port);
  }

  const int sock_;
  const ServerOptions& opts_;
  mutable std::string remote_ip_, local_ip_;
  mutable int remote_port_ = -1, local_port_ = -1;
  std::array<char, 4096> buf_{};
  size_t off_ = 0, len_ = 0;
  SteadyClock::time_point start_{}, deadline_{};
};

thread_local ConnectionStream* current_stream = nullptr;

// The HTTP engine with our own connection loop: every accepted socket gets TCP_NODELAY (without
// it a keep-alive client waits for the delayed ACK on each small reply), and an idle keep-alive
// connection ends at once when the server stops instead of when its idle timeout runs out.
class Engine final : public httplib::Server {
 public:
  explicit Engine(const ServerOptions& o) : opts_(o) {
    if (pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
    set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
      if (current_stream) current_stream->HeadersDone();
      // Replies are never compressed: on these links it saves nothing, and brotli at its default
      // quality spent half a second on the 85 KB dashboard page a browser asked for. The request
      // object is the engine's own, not const, so dropping the header here is well defined.
      const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");
      return HandlerResponse::Unhandled;
    });
  }
  ~Engine() override {
    for (int fd : wake_)
      if (fd >= 0) close(fd);
  }

  // Stops accepting; idle connections close now, busy ones after their current reply.
  void StopServing() {
    if (!stopping_.exchange(true) && wake_[1] >= 0) {
      char b = 1;
      (void)!::write(wake_[1], &b, 1);
    }
    stop();
  }

 private:
  bool process_and_close_socket(socket_t sock) override {
    SetFlag(sock, IPPROTO_TCP, TCP_NODELAY);
    ConnectionStream strm(sock, opts_);
    current_stream = &strm;
    bool ok = true;
    for (size_t left = std::max<size_t>(opts_.keep_alive_max_requests, 1); left > 0 && !stopping_; --left) {
      if (!strm.HasBuffered() && !WaitForRequest(sock)) break;
      if (stopping_) break;
      strm.BeginRequest();
      bool closed = false;
      ok = process_request(strm, left == 1 || stopping_, closed, nullptr);
      if (!ok || closed) break;
    }
    current_stream = nullptr;
    shutdown(sock, SHUT_RDWR);
    close(sock);
    return ok;
  }

  // Idle wait between requests: data, the idle timeout, or the server stopping.
  bool WaitForRequest(int sock) {
    const auto until = SteadyClock::now() + opts_.idle_timeout;
    for (;;) {
      pollfd p[2] = {{.fd = sock, .events = POLLIN, .revents = 0}, {.fd = wake_[0], .events = POLLIN, .revents = 0}};
      int n = poll(p, wake_[0] >= 0 ? 2 : 1, MillisUntil(until));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || p[1].revents != 0) return false;
      return (p[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
    }
  }

  const ServerOptions& opts_;
  std::atomic<bool> stopping_{false};
  int wake_[2] = {-1, -1};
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
  return r;
}

}  // namespace

struct Server::Core {
  Handler handler;
  ServerOptions options;
  Engine srv{options};
  std::thread thread;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;  // guarded by mu: the serving loop has returned and its threads are joined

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

  void Plain(const httplib::Request& hreq, httplib::Response& hres) {
    Request req = Convert(hreq);
    req.body = hreq.body;
    // The engine reads no body for GET or OPTIONS; one sent anyway is read here, so that it is
    // signed over like any other and does not linger on the connection as the next request.
    const std::string length = hreq.get_header_value("Content-Length");
    if (req.body.empty() && !length.empty() && current_stream) ReadDeclaredBody(length, req);
    Serve(req, hres);
  }

  void ReadDeclaredBody(const std::string& length, Request& req) {
    uint64_t want = 0;
    auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), want);
    if (ec != std::errc() || end != length.data() + length.size()) {
      req.body_error = Error("invalid Content-Length");
      return;
    }
    const uint64_t limit = static_cast<uint64_t>(EffectiveMaxBody(options.max_body));
    std::array<char, 16384> buf;
    for (uint64_t got = 0; got < want;) {
      ssize_t n = current_stream->read(buf.data(), static_cast<size_t>(std::min<uint64_t>(buf.size(), want - got)));
      if (n <= 0) {
        req.body_error = Error("unexpected EOF");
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
    const size_t limit = static_cast<size_t>(EffectiveMaxBody(options.max_body));
    const auto deadline = std::chrono::steady_clock::now() + options.request_timeout;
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
    hres.status = -1;
    Serve(req, hres);
  }
};

Server::Server(Handler handler, ServerOptions options)
    : core_(std::make_shared<Core>()), options_(std::move(options)) {
  core_->handler = std::move(handler);
  core_->options = options_;
}

Server::~Server() {
  if (started_ && !stopped_) (void)Shutdown(Context().WithTimeout(std::chrono::seconds(5)));
}

Status Server::Start() {
  if (started_) return Fail("loopback: listen: server already started");
  Engine& srv = core_->srv;
  Core* core = core_.get();
  const size_t max_threads = options_.max_threads;
  srv.new_task_queue = [max_threads] { return new ElasticPool(max_threads); };
  srv.set_tcp_nodelay(true);
  srv.set_socket_options(ListenerOptions);
  srv.set_payload_max_length(static_cast<size_t>(
      options_.max_payload > 0 ? options_.max_payload : EffectiveMaxBody(options_.max_body)));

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

  errno = 0;
  int port = options_.port == 0 ? srv.bind_to_any_port(options_.host)
                                : (srv.bind_to_port(options_.host, options_.port) ? options_.port : -1);
  if (port <= 0) {
    const int err = errno;
    std::string cause = err != 0 ? std::error_code(err, std::system_category()).message()
                                 : "cannot bind " + options_.host + ":" + std::to_string(options_.port);
    return Fail("loopback: listen: " + cause);
  }
  port_ = port;
  started_ = true;
  core_->thread = std::thread([core = core_] {
    core->srv.listen_after_bind();
    {
      std::lock_guard lock(core->mu);
      core->done = true;
    }
    core->cv.notify_all();
  });
  // stop() only acts on a running loop; wait until it runs so that an early Shutdown is not lost.
  std::unique_lock lock(core_->mu);
  while (!srv.is_running() && !core_->done) {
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
  core_->srv.StopServing();
  bool finished = false;
  {
    std::unique_lock lock(core_->mu);
    // The stop token has no hook into a plain condition variable, so wake now and then to look.
    while (!core_->done && !ctx.Done()) {
      auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
      if (ctx.deadline() && *ctx.deadline() < until) until = *ctx.deadline();
      core_->cv.wait_until(lock, until);
    }
    finished = core_->done;
  }
  if (finished) {
    core_->thread.join();
    return Ok();
  }
  // The thread keeps the core alive until the last request has ended.
  core_->thread.detach();
  Status st = ctx.Err();
  return Fail(Wrap(st ? Error(kDeadlineExceeded) : st.error(), "loopback: shutdown"));
}

}  // namespace parlevo::loopback
