#include "loopback/server.hpp"

#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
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

void SocketOptions(int sock) {
  int yes = 1;
  // Without it a keep-alive client waits for the delayed ACK on every small reply.
  setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes));
  // Lets a restarted service bind again while old connections linger in TIME_WAIT; unlike
  // SO_REUSEPORT it does not let a second process share a port that is in use.
  setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
}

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
  httplib::Server srv;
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
    Serve(req, hres);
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
  httplib::Server& srv = core_->srv;
  Core* core = core_.get();
  const size_t max_threads = options_.max_threads;
  srv.new_task_queue = [max_threads] { return new ElasticPool(max_threads); };
  srv.set_tcp_nodelay(true);
  srv.set_socket_options(SocketOptions);
  srv.set_read_timeout(options_.header_timeout);
  srv.set_write_timeout(options_.write_timeout);
  srv.set_keep_alive_timeout(options_.idle_timeout.count());
  srv.set_keep_alive_max_count(options_.keep_alive_max_requests);
  srv.set_payload_max_length(static_cast<size_t>(EffectiveMaxBody(options_.max_body)));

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
  core_->srv.stop();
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
