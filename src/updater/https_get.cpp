#include "updater/https_get.hpp"

#include <algorithm>
#include <charconv>
#include <memory>
#include <optional>
#include <vector>

#include "base/strings.hpp"
#include "updater/tls_stream.hpp"

namespace parlevo::updater {
namespace {

constexpr int kMaxRedirects = 10;
// What one read from the connection may bring; the body is handed over in pieces of at most this.
constexpr size_t kBufferSize = 64 << 10;
// The status line and headers together, and a chunk's size line: far above what servers send,
// far below what could hurt.
constexpr size_t kMaxHeadBytes = 32 << 10;
constexpr size_t kMaxChunkLine = 4096;
// Informational replies (100 Continue and the like) skipped before the real one.
constexpr int kMaxInterim = 8;

struct Url {
  std::string origin;     // "https://host:port" as written
  std::string authority;  // "host:port" as written, for the Host header
  std::string host;       // without brackets
  std::string port;
  std::string target;     // path and query, at least "/"
};

Result<Url> ParseHttpsUrl(const std::string& url) {
  constexpr std::string_view kScheme = "https://";
  if (ASCIILower(url.substr(0, kScheme.size())) != kScheme) return Fail("refusing non-HTTPS URL \"" + url + "\"");
  auto invalid = [&] { return Fail("invalid URL \"" + url + "\""); };
  for (unsigned char c : url)
    if (c <= ' ' || c == 0x7f) return invalid();
  size_t host_end = url.find_first_of("/?#", kScheme.size());
  std::string authority = url.substr(kScheme.size(), host_end == std::string::npos ? std::string::npos : host_end - kScheme.size());
  if (authority.empty() || authority.find('@') != std::string::npos) return invalid();
  Url u{.origin = "https://" + authority, .authority = authority, .port = "443"};
  std::string_view rest;
  if (authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string::npos) return invalid();
    u.host = authority.substr(1, close - 1);
    rest = std::string_view(authority).substr(close + 1);
  } else {
    size_t colon = authority.rfind(':');
    u.host = authority.substr(0, colon);
    if (colon != std::string::npos) rest = std::string_view(authority).substr(colon);
  }
  if (u.host.empty()) return invalid();
  if (!rest.empty()) {
    int port = 0;
    std::string_view digits = rest.substr(1);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (rest.front() != ':' || digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || port < 1 ||
        port > 65535)
      return invalid();
    u.port = std::string(digits);
  }
  u.target = host_end == std::string::npos ? "/" : url.substr(host_end);
  if (size_t hash = u.target.find('#'); hash != std::string::npos) u.target.erase(hash);
  if (u.target.empty() || u.target.front() != '/') u.target.insert(0, "/");
  return u;
}

// The path with its "." and ".." segments applied, as a relative reference is resolved; the
// query is left as it is. A ".." never climbs above the root.
std::string RemoveDotSegments(const std::string& target) {
  size_t query = target.find('?');
  std::string_view path = std::string_view(target).substr(0, query);
  std::vector<std::string_view> kept;
  bool trailing = false;  // a path ending in "/", "." or ".." names a folder
  for (size_t at = 1; at <= path.size();) {
    size_t end = std::min(path.find('/', at), path.size());
    std::string_view seg = path.substr(at, end - at);
    trailing = end == path.size() && (seg == "." || seg == "..");
    if (seg == "..") {
      if (!kept.empty()) kept.pop_back();
    } else if (seg != ".") {
      kept.push_back(seg);
    }
    at = end + 1;
  }
  std::string out;
  for (std::string_view seg : kept) out.append("/").append(seg);
  if (trailing || out.empty()) out += "/";
  if (query != std::string::npos) out += target.substr(query);
  return out;
}

// Location may be absolute, scheme-relative, or relative to the current address.
std::string ResolveLocation(const Url& base, const std::string& loc) {
  if (loc.find("://") != std::string::npos && loc.find("://") < loc.find_first_of("/?#")) return loc;
  if (loc.rfind("//", 0) == 0) return "https:" + loc;
  if (!loc.empty() && loc.front() == '/') return base.origin + RemoveDotSegments(loc);
  std::string dir = base.target.substr(0, base.target.find('?'));
  dir.erase(dir.rfind('/') + 1);
  return base.origin + RemoveDotSegments(dir + loc);
}

bool IsRedirect(int status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

bool IsTokenChar(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

Result<int64_t> ParseDecimal(std::string_view s) {
  int64_t n = -1;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || n < 0 || s.front() == '+' || s.front() == '-')
    return Fail("invalid reply header: Content-Length \"" + std::string(s) + "\"");
  return n;
}

struct Head {
  int status = 0;
  int64_t content_length = -1;
  bool chunked = false;
  std::optional<std::string> location;
};

Error Garbled(std::string_view what) { return Error("invalid reply header: " + std::string(what)); }

// The status line and headers, without the blank line that ends them.
Result<Head> ParseHead(std::string_view text) {
  Head h;
  size_t eol = text.find("\r\n");
  std::string_view status_line = text.substr(0, eol);
  // "HTTP/1.x NNN reason"; the reason may be empty.
  if (status_line.size() < 12 || !status_line.starts_with("HTTP/1.") || status_line[7] < '0' || status_line[7] > '9' ||
      status_line[8] != ' ' || (status_line.size() > 12 && status_line[12] != ' '))
    return Fail(Garbled("status line"));
  for (char c : status_line.substr(9, 3)) {
    if (c < '0' || c > '9') return Fail(Garbled("status line"));
    h.status = h.status * 10 + (c - '0');
  }
  if (h.status < 100) return Fail(Garbled("status line"));
  for (unsigned char c : status_line)
    if ((c < ' ' && c != '\t') || c == 0x7f) return Fail(Garbled("status line"));
  bool has_length = false, has_encoding = false;
  for (size_t at = eol == std::string_view::npos ? text.size() : eol + 2; at < text.size();) {
    size_t end = text.find("\r\n", at);
    std::string_view line = text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    at = end == std::string_view::npos ? text.size() : end + 2;
    size_t colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos) return Fail(Garbled("line without a name"));
    std::string name = ASCIILower(line.substr(0, colon));
    for (unsigned char c : name)
      if (!IsTokenChar(c)) return Fail(Garbled("name \"" + name + "\""));
    std::string_view value = line.substr(colon + 1);
    for (unsigned char c : value)
      if ((c < ' ' && c != '\t') || c == 0x7f) return Fail(Garbled(name + " value"));
    value = TrimASCIISpace(value);
    if (name == "content-length") {
      ASSIGN_OR_RETURN(int64_t n, ParseDecimal(value));
      if (has_length && n != h.content_length) return Fail(Garbled("conflicting Content-Length"));
      has_length = true;
      h.content_length = n;
    } else if (name == "transfer-encoding") {
      // Only chunked, which every server can send: a body in any other coding is not ours to undo.
      if (has_encoding || ASCIILower(value) != "chunked")
        return Fail(Error("unsupported transfer encoding \"" + std::string(value) + "\""));
      has_encoding = true;
      h.chunked = true;
    } else if (name == "content-encoding") {
      if (ASCIILower(value) != "identity") return Fail(Error("unsupported content encoding \"" + std::string(value) + "\""));
    } else if (name == "location") {
      h.location = std::string(value);
    }
  }
  // A length beside chunked framing is the classic smuggling shape; chunked decides, and the
  // declared length is not passed on.
  if (h.chunked) h.content_length = -1;
  return h;
}

// The reply as it comes off one connection: the head, then the body in its framing.
class ReplyReader {
 public:
  explicit ReplyReader(TlsStream& conn) : conn_(conn), buf_(kBufferSize) {}

  Result<Head> ReadHead() {
    for (int interim = 0;; ++interim) {
      size_t scanned = 0;
      for (;;) {
        std::string_view have = Buffered();
        size_t end = have.find("\r\n\r\n", scanned);
        if (end != std::string_view::npos && end + 4 > kMaxHeadBytes) end = std::string_view::npos;
        if (end != std::string_view::npos) {
          std::string text(have.substr(0, end));
          pos_ += end + 4;
          ASSIGN_OR_RETURN(Head h, ParseHead(text));
          if (h.status >= 200) return h;
          if (interim + 1 >= kMaxInterim) return Fail(Garbled("too many informational replies"));
          break;
        }
        if (have.size() >= kMaxHeadBytes) return Fail(Garbled("larger than " + std::to_string(kMaxHeadBytes) + " bytes"));
        scanned = have.size() < 3 ? 0 : have.size() - 3;
        ASSIGN_OR_RETURN(bool more, Fill());
        if (!more) return Fail("connection closed before the reply was complete");
      }
    }
  }

  // Hands the body to on_body; stops early (ok) when it returns false.
  Status ReadBody(const Head& h, const OnBody& on_body, bool* stopped) {
    if (h.status == 204 || h.status == 304) return Ok();
    if (h.chunked) return ReadChunked(on_body, stopped);
    int64_t left = h.content_length;  // -1: up to the connection's end
    while (left != 0) {
      if (pos_ == len_) {
        ASSIGN_OR_RETURN(bool more, Fill());
        if (!more) {
          if (left < 0) return Ok();
          return Fail("connection closed before the reply was complete");
        }
      }
      size_t n = len_ - pos_;
      if (left > 0) n = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(n)));
      std::string_view piece(buf_.data() + pos_, n);
      pos_ += n;
      if (left > 0) left -= static_cast<int64_t>(n);
      if (!on_body(piece)) {
        *stopped = true;
        return Ok();
      }
    }
    return Ok();
  }

 private:
  std::string_view Buffered() const { return std::string_view(buf_.data() + pos_, len_ - pos_); }

  // Reads more after what is buffered; false at the connection's end.
  Result<bool> Fill() {
    if (pos_ == len_) {
      pos_ = len_ = 0;
    } else if (len_ == buf_.size()) {
      std::copy(buf_.begin() + static_cast<ptrdiff_t>(pos_), buf_.begin() + static_cast<ptrdiff_t>(len_), buf_.begin());
      len_ -= pos_;
      pos_ = 0;
    }
    ASSIGN_OR_RETURN(size_t n, conn_.Read(buf_.data() + len_, buf_.size() - len_));
    len_ += n;
    return n > 0;
  }

  // One CRLF-ended line of at most kMaxChunkLine bytes, without its end.
  Result<std::string> Line() {
    for (size_t scanned = 0;;) {
      std::string_view have = Buffered();
      size_t end = have.find("\r\n", scanned);
      if (end != std::string_view::npos && end <= kMaxChunkLine) {
        std::string line(have.substr(0, end));
        pos_ += end + 2;
        return line;
      }
      if (have.size() > kMaxChunkLine) return Fail("invalid chunked body: line too long");
      scanned = have.empty() ? 0 : have.size() - 1;
      ASSIGN_OR_RETURN(bool more, Fill());
      if (!more) return Fail("connection closed before the reply was complete");
    }
  }

  Status ReadChunked(const OnBody& on_body, bool* stopped) {
    for (;;) {
      ASSIGN_OR_RETURN(std::string line, Line());
      std::string_view digits = TrimASCIISpace(std::string_view(line).substr(0, line.find(';')));
      uint64_t size = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), size, 16);
      if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size())
        return Fail("invalid chunked body: size \"" + line + "\"");
      if (size == 0) break;
      while (size > 0) {
        if (pos_ == len_) {
          ASSIGN_OR_RETURN(bool more, Fill());
          if (!more) return Fail("connection closed before the reply was complete");
        }
        size_t n = static_cast<size_t>(std::min<uint64_t>(size, len_ - pos_));
        std::string_view piece(buf_.data() + pos_, n);
        pos_ += n;
        size -= n;
        if (!on_body(piece)) {
          *stopped = true;
          return Ok();
        }
      }
      ASSIGN_OR_RETURN(std::string after, Line());
      if (!after.empty()) return Fail("invalid chunked body: no line end after a chunk");
    }
    // Trailers, up to the blank line; none of them is used.
    for (size_t total = 0;;) {
      ASSIGN_OR_RETURN(std::string trailer, Line());
      if (trailer.empty()) return Ok();
      total += trailer.size();
      if (total > kMaxHeadBytes) return Fail("invalid chunked body: trailers too large");
    }
  }

  TlsStream& conn_;
  std::vector<char> buf_;
  size_t pos_ = 0, len_ = 0;  // buf_[pos_, len_) is read but not yet used
};

}  // namespace

Status HttpsGet(const Context& ctx, const std::string& url, const HttpsOptions& opts, const OnHead& on_head,
                const OnBody& on_body) {
  std::shared_ptr<TlsClient> tls;
  std::string current = url;
  for (int redirects = 0;;) {
    RETURN_IF_ERROR(ctx.Err());
    ASSIGN_OR_RETURN(Url u, ParseHttpsUrl(current));
    auto failed = [&](const Error& err) -> Status {
      RETURN_IF_ERROR(ctx.Err());
      return Fail("Get \"" + current + "\": " + err.message());
    };
    if (!tls) {
      Result<std::shared_ptr<TlsClient>> made = TlsClient::Make(TlsTrust{.ca_file = opts.ca_file});
      if (!made) return failed(made.error());
      tls = std::move(*made);
    }
    Result<std::unique_ptr<TlsStream>> conn = TlsStream::Open(ctx, tls, u.host, u.port);
    if (!conn) return failed(conn.error());
    std::string request = "GET " + u.target + " HTTP/1.1\r\nHost: " + u.authority + "\r\nUser-Agent: " + opts.user_agent +
                          "\r\nAccept: */*\r\nConnection: close\r\n\r\n";
    if (Status sent = (*conn)->Write(request); !sent) return failed(sent.error());

    ReplyReader reader(**conn);
    Result<Head> head = reader.ReadHead();
    if (!head) return failed(head.error());
    if (IsRedirect(head->status) && head->location) {
      if (++redirects > kMaxRedirects) return Fail("stopped after " + std::to_string(kMaxRedirects) + " redirects");
      current = ResolveLocation(u, *head->location);
      continue;
    }
    if (!on_head(ResponseHead{.status = head->status, .content_length = head->content_length})) return Ok();
    bool stopped = false;
    if (Status body = reader.ReadBody(*head, on_body, &stopped); !body) return failed(body.error());
    return Ok();
  }
}

}  // namespace parlevo::updater
