#include "tray/service_client.hpp"

#include <algorithm>
#include <charconv>
#include <mutex>
#include <optional>
#include <vector>

#include "base/strings.hpp"
#include "loopback/spin.hpp"
#include "platform/socket.hpp"

namespace parlevo::tray {
namespace {

using platform::IoResult;
using platform::IoStatus;
using platform::SocketWait;
using Steady = std::chrono::steady_clock;

// A status call is answered within a few tens of microseconds; a slower reply is slept for.
constexpr auto kReplySpin = std::chrono::microseconds(200);
// The service closes a connection idle for two minutes: one idle for this long is not used
// again, so that a request never meets that close on its way.
constexpr auto kMaxIdle = std::chrono::seconds(20);
constexpr size_t kMaxIdleConnections = 16;
constexpr size_t kMaxHeadBytes = 64 * 1024;
constexpr size_t kReadChunk = 16 * 1024;
// The context has no hook into poll: a wait wakes this often to look at it.
constexpr auto kWakeToCheck = std::chrono::milliseconds(100);

struct Connection {
  int port = 0;
  platform::Socket sock;
  Steady::time_point idle_since{};
};

// One connection's bytes in both directions for one exchange, with its deadline.
class Wire {
 public:
  Wire(const Context& ctx, platform::SocketHandle sock, Steady::time_point deadline)
      : ctx_(ctx), sock_(sock), deadline_(deadline) {}

  bool Send(std::string_view data) {
    for (size_t sent = 0; sent < data.size();) {
      const IoResult r = platform::Send(sock_, data.data() + sent, data.size() - sent, SocketWait::kNoWait);
      if (r.ok()) {
        sent += r.count;
      } else if (r.status == IoStatus::kFailed) {
        return Broke(platform::SocketErrorText(r.error));
      } else if (r.status == IoStatus::kWouldBlock && !Wait(platform::kSocketWritable)) {
        return false;
      }
    }
    return true;
  }

  // Reads at least one more byte into the buffer; false at the end of the stream, on a failure
  // or when the time is up. `spin`: the reply is expected within moments.
  bool More(bool spin) {
    if (off_ == buf_.size()) {
      buf_.clear();
      off_ = 0;
    }
    const size_t old = buf_.size();
    buf_.resize(old + kReadChunk);
    auto attempt = [&] { return platform::Recv(sock_, buf_.data() + old, kReadChunk, SocketWait::kNoWait); };
    std::optional<IoResult> r = spin ? loopback::SpinFor(kReplySpin, attempt) : std::nullopt;
    while (!r) {
      const IoResult now = attempt();
      if (now.status == IoStatus::kOk || now.status == IoStatus::kFailed) {
        r = now;
      } else if (now.status == IoStatus::kWouldBlock && !Wait(platform::kSocketReadable)) {
        buf_.resize(old);
        return false;
      }
    }
    buf_.resize(old + (r->ok() ? r->count : 0));
    if (!r->ok()) return Broke(platform::SocketErrorText(r->error));
    if (r->count == 0) return Broke("connection closed by the service");
    received_ = true;
    return true;
  }

  // The next line without its CRLF, at most max bytes long.
  bool Line(std::string* out, size_t max, bool spin) {
    for (;;) {
      const size_t eol = buf_.find("\r\n", off_);
      if (eol != std::string::npos) {
        out->assign(buf_, off_, eol - off_);
        off_ = eol + 2;
        return true;
      }
      if (buf_.size() - off_ > max) return Broke("reply line too long");
      if (!More(spin)) return false;
      spin = false;
    }
  }

  // The header block up to its empty line, without it.
  bool Head(std::string* out, bool spin) {
    for (;;) {
      const size_t end = buf_.find("\r\n\r\n", off_);
      if (end != std::string::npos) {
        out->assign(buf_, off_, end + 2 - off_);
        off_ = end + 4;
        return true;
      }
      if (buf_.size() - off_ > kMaxHeadBytes) return Broke("reply headers too large");
      if (!More(spin)) return false;
      spin = false;
    }
  }

  // Consumes n bytes, appending them to body while it is shorter than max. *cut: body reached
  // max, and reading stopped there.
  bool Take(uint64_t n, std::string* body, size_t max, bool* cut) {
    while (n > 0) {
      if (off_ == buf_.size() && !More(false)) return false;
      const size_t have = static_cast<size_t>(std::min<uint64_t>(n, buf_.size() - off_));
      const size_t keep = std::min(have, max - body->size());
      body->append(buf_, off_, keep);
      off_ += keep;
      n -= keep;
      if (body->size() >= max) {
        *cut = true;
        return true;
      }
    }
    return true;
  }

  // Everything until the service closes the connection.
  bool TakeRest(std::string* body, size_t max, bool* cut) {
    for (;;) {
      const size_t keep = std::min(buf_.size() - off_, max - body->size());
      body->append(buf_, off_, keep);
      off_ += keep;
      if (body->size() >= max) {
        *cut = true;
        return true;
      }
      if (!More(false)) return closed_;
    }
  }

  bool received() const { return received_; }
  bool expired() const { return expired_; }
  bool closed() const { return closed_; }
  bool drained() const { return off_ == buf_.size(); }
  const std::string& why() const { return why_; }

 private:
  bool Broke(std::string why) {
    closed_ = why == "connection closed by the service";
    why_ = std::move(why);
    return false;
  }

  // False when the time is up.
  bool Wait(unsigned event) {
    if (ctx_.Done() || Steady::now() >= deadline_) {
      expired_ = true;
      why_ = "timeout";
      return false;
    }
    platform::PollEntry p{.sock = sock_, .events = event};
    (void)platform::Poll({&p, 1}, std::min(deadline_, Steady::now() + kWakeToCheck));
    return true;
  }

  const Context& ctx_;
  const platform::SocketHandle sock_;
  const Steady::time_point deadline_;
  std::string buf_;  // bytes read and not yet consumed start at off_
  size_t off_ = 0;
  bool received_ = false;  // a byte of the reply has arrived
  bool expired_ = false;
  bool closed_ = false;    // the service ended the connection
  std::string why_;
};

// The request target as it may stand in a request line: bytes that cannot are percent-encoded.
std::string RequestTarget(std::string_view target) {
  constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(target.size());
  for (unsigned char c : target) {
    if (c <= 0x20 || c >= 0x7f) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0f]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

std::string RequestText(const ServiceCall& call) {
  std::string out;
  out.reserve(256 + call.target.size() + call.body.size());
  out.append(call.method).append(" ").append(RequestTarget(call.target)).append(" HTTP/1.1\r\n");
  out.append("Host: 127.0.0.1:").append(std::to_string(call.port)).append("\r\n");
  if (call.headers) {
    for (const auto& [k, v] : *call.headers) {
      if (k.find_first_of("\r\n:") != std::string::npos || v.find_first_of("\r\n") != std::string::npos) continue;
      out.append(k).append(": ").append(v).append("\r\n");
    }
  }
  // A GET carries a body only when the page sent one; every other method says its length.
  if (!call.body.empty() || call.method != "GET")
    out.append("Content-Length: ").append(std::to_string(call.body.size())).append("\r\n");
  out.append("\r\n").append(call.body);
  return out;
}

struct Head {
  int status = 0;
  int64_t length = -1;  // -1: none given
  bool chunked = false;
  bool close = false;
};

Result<Head> ParseHead(std::string_view block) {
  Head h;
  const size_t eol = block.find("\r\n");
  const std::string_view line = block.substr(0, eol);
  if (line.size() < 12 || !line.starts_with("HTTP/1.") || line[8] != ' ') return Fail("malformed status line");
  const bool http10 = line[7] == '0';
  if (std::from_chars(line.data() + 9, line.data() + 12, h.status).ec != std::errc() || h.status < 100)
    return Fail("malformed status line");
  bool keep_alive = false;
  for (size_t at = eol + 2; at < block.size();) {
    const size_t end = block.find("\r\n", at);
    const std::string_view field = block.substr(at, end - at);
    at = end + 2;
    const size_t colon = field.find(':');
    if (colon == std::string_view::npos) return Fail("malformed header");
    const std::string_view name = field.substr(0, colon);
    const std::string value = ASCIILower(TrimASCIISpace(field.substr(colon + 1)));
    if (loopback::HeaderNameEqual(name, "Content-Length")) {
      int64_t n = -1;
      auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      if (ec != std::errc() || p != value.data() + value.size() || n < 0) return Fail("malformed Content-Length");
      h.length = n;
    } else if (loopback::HeaderNameEqual(name, "Transfer-Encoding")) {
      h.chunked = value.find("chunked") != std::string::npos;
    } else if (loopback::HeaderNameEqual(name, "Connection")) {
      h.close = h.close || value.find("close") != std::string::npos;
      keep_alive = value.find("keep-alive") != std::string::npos;
    }
  }
  if (http10 && !keep_alive) h.close = true;
  return h;
}

bool ReadChunked(Wire& w, std::string* body, size_t max, bool* cut) {
  std::string line;
  for (;;) {
    if (!w.Line(&line, 1024, false)) return false;
    uint64_t size = 0;
    const std::string_view digits = TrimASCIISpace(std::string_view(line).substr(0, line.find(';')));
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), size, 16);
    if (ec != std::errc() || p != digits.data() + digits.size()) return false;
    if (size == 0) break;
    if (!w.Take(size, body, max, cut)) return false;
    if (*cut) return true;
    if (!w.Line(&line, 2, false) || !line.empty()) return false;
  }
  do {  // trailers, up to the empty line
    if (!w.Line(&line, kMaxHeadBytes, false)) return false;
  } while (!line.empty());
  return true;
}

// The outcome of one exchange on one connection.
struct Outcome {
  Result<WebReply> reply = WebReply{};
  bool reusable = false;
  bool nothing_back = false;  // failed before any byte of a reply arrived
};

Outcome Exchange(const Context& ctx, platform::SocketHandle sock, const ServiceCall& call,
                 Steady::time_point deadline) {
  Outcome out;
  Wire w(ctx, sock, deadline);
  auto failed = [&] {
    out.nothing_back = !w.received();
    if (w.expired()) out.reply = Fail(Error(kDeadlineExceeded));
    else out.reply = Fail(w.why().empty() ? std::string("malformed reply") : w.why());
    return out;
  };
  if (!w.Send(RequestText(call))) return failed();
  Head head;
  for (bool first = true;; first = false) {
    std::string block;
    if (!w.Head(&block, first)) return failed();
    Result<Head> h = ParseHead(block);
    if (!h) {
      out.reply = Fail(h.error());
      return out;
    }
    head = *h;
    // An interim reply ("100 Continue") is followed by the real one.
    if (head.status >= 200 || head.status == 101) break;
  }
  WebReply reply{.status = head.status};
  bool cut = false, whole = true;
  const bool bodiless = call.method == "HEAD" || head.status == 204 || head.status == 304 || head.status < 200;
  if (bodiless) {
    // Nothing follows the head.
  } else if (head.chunked) {
    whole = ReadChunked(w, &reply.body, call.max_answer, &cut);
  } else if (head.length >= 0) {
    whole = w.Take(static_cast<uint64_t>(head.length), &reply.body, call.max_answer, &cut);
  } else {
    whole = w.TakeRest(&reply.body, call.max_answer, &cut);
    head.close = true;
  }
  // The cut answer is the answer; reading on past the limit would only be thrown away.
  if (!whole && !cut) return failed();
  out.reusable = !cut && !head.close && w.drained() && reply.body.size() < call.max_answer;
  out.reply = std::move(reply);
  return out;
}

}  // namespace

struct ServiceClient::Impl {
  std::mutex mu;
  std::vector<Connection> idle;  // guarded by mu; the most recently used last

  std::optional<Connection> Take(int port) {
    for (;;) {
      std::optional<Connection> c;
      {
        std::lock_guard lock(mu);
        for (size_t i = idle.size(); i-- > 0;) {
          if (idle[i].port != port) continue;
          c = std::move(idle[i]);
          idle.erase(idle.begin() + static_cast<ptrdiff_t>(i));
          break;
        }
      }
      if (!c) return std::nullopt;
      // Looked at outside the lock, which every call of the proxy takes. Not used (and closed as
      // it goes): a connection idle for too long, or readable while idle, which means the service
      // closed it (or sent what no request asked for).
      const auto now = Steady::now();
      if (now - c->idle_since >= kMaxIdle) continue;
      platform::PollEntry p{.sock = c->sock.get(), .events = platform::kSocketReadable};
      const IoResult r = platform::Poll({&p, 1}, now);
      if (!r.ok() || p.ready) continue;
      return c;
    }
  }

  void Give(Connection c) {
    c.idle_since = Steady::now();
    std::lock_guard lock(mu);
    if (idle.size() >= kMaxIdleConnections) idle.erase(idle.begin());
    idle.push_back(std::move(c));
  }
};

ServiceClient::ServiceClient() : impl_(std::make_unique<Impl>()) {}
ServiceClient::~ServiceClient() = default;

void ServiceClient::Clear() {
  std::lock_guard lock(impl_->mu);
  impl_->idle.clear();
}

Result<WebReply> ServiceClient::Fetch(const Context& ctx, const ServiceCall& call) {
  const std::string where =
      std::string(call.method) + " http://127.0.0.1:" + std::to_string(call.port) + std::string(call.target);
  if (call.target.empty() || call.target.front() != '/') return Fail(Error(kErrBadURL, "invalid URL \"" + where + "\""));
  auto deadline = Steady::now() + call.budget;
  if (ctx.deadline()) deadline = std::min(deadline, *ctx.deadline());
  for (int attempt = 0;; ++attempt) {
    std::optional<Connection> c = attempt == 0 ? impl_->Take(call.port) : std::nullopt;
    const bool reused = c.has_value();
    if (!c) {
      if (Status st = platform::EnsureSockets(); !st) return Fail(Wrap(st.error(), where));
      Result<platform::Socket> s = platform::ConnectLoopback(call.port);
      if (!s) return Fail(Wrap(s.error(), where));
      platform::SetNoDelay(s->get());
      c = Connection{.port = call.port, .sock = std::move(*s)};
    }
    Outcome o = Exchange(ctx, c->sock.get(), call, deadline);
    if (o.reply) {
      if (o.reusable) impl_->Give(std::move(*c));
      return std::move(o.reply);
    }
    // A kept-alive connection the service closed just before this request: the request was not
    // read, and a GET goes again on a new connection.
    if (reused && o.nothing_back && call.method == "GET" && !Is(o.reply.error(), kDeadlineExceeded)) continue;
    if (Is(o.reply.error(), kDeadlineExceeded)) return Fail(o.reply.error());
    return Fail(Wrap(o.reply.error(), where));
  }
}

}  // namespace parlevo::tray
