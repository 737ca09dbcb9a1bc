/*
 * Performs one HTTPS GET and passes the reply's head and body pieces to the caller's callbacks as
 * they come. HttpsGet loops over addresses: the first one and each redirect target go through
 * ParseHttpsUrl and get a fresh client, and ResolveLocation turns a Location header into the next
 * address. While a request runs, a Watchdog thread waits on the same context and stops the client
 * when that ends. Afterwards the outcome is judged in a fixed order: redirect, stop by a callback,
 * context, transport.
 */
#include "updater/https_get.hpp"

#include <httplib.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

namespace parlevo::updater {
namespace {

constexpr int kMaxRedirects = 10;

struct Url {
  std::string origin;  // "https://host:port"
  std::string target;  // path and query, at least "/"
};

Result<Url> ParseHttpsUrl(const std::string& url) {
  constexpr std::string_view kScheme = "https://";
  std::string lower = url.substr(0, kScheme.size());
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower != kScheme) return Fail("refusing non-HTTPS URL \"" + url + "\"");
  for (unsigned char c : url)
    if (c <= ' ' || c == 0x7f) return Fail("invalid URL \"" + url + "\"");
  size_t host_end = url.find_first_of("/?#", kScheme.size());
  std::string authority = url.substr(kScheme.size(), host_end == std::string::npos ? std::string::npos : host_end - kScheme.size());
  if (authority.empty() || authority.find('@') != std::string::npos) return Fail("invalid URL \"" + url + "\"");
  std::string target = host_end == std::string::npos ? "/" : url.substr(host_end);
  if (size_t hash = target.find('#'); hash != std::string::npos) target.erase(hash);
  if (target.empty() || target.front() != '/') target.insert(0, "/");
  return Url{.origin = "https://" + authority, .target = target};
}

// Location may be absolute, scheme-relative, or relative to the current address.
std::string ResolveLocation(const Url& base, const std::string& loc) {
  if (loc.find("://") != std::string::npos && loc.find("://") < loc.find_first_of("/?#")) return loc;
  if (loc.rfind("//", 0) == 0) return "https:" + loc;
  if (!loc.empty() && loc.front() == '/') return base.origin + loc;
  // From "/a/b?x=1" the query goes first, as it may contain slashes, then the last segment, so "c"
  // resolves to "/a/c".
  std::string dir = base.target.substr(0, base.target.find('?'));
  dir.erase(dir.rfind('/') + 1);
  return base.origin + dir + loc;
}

// What went wrong in words a person running the updater can act on.
std::string Describe(httplib::Error e) {
  switch (e) {
    case httplib::Error::Connection: return "cannot connect to the server";
    case httplib::Error::ConnectionTimeout: return "connection timed out";
    case httplib::Error::Read: return "connection broken while reading the reply";
    case httplib::Error::Write: return "connection broken while sending the request";
    case httplib::Error::SSLConnection: return "TLS handshake failed";
    case httplib::Error::SSLLoadingCerts: return "cannot load the trusted certificates";
    case httplib::Error::SSLServerVerification: return "server certificate is not trusted";
    case httplib::Error::Compression: return "cannot decompress the reply";
    default: return httplib::to_string(e);
  }
}

bool IsRedirect(int status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

// Cuts the client's connection when ctx ends, so a silent server cannot outlast the deadline.
class Watchdog {
 public:
  Watchdog(const Context& ctx, httplib::Client& cli)
      : thread_([this, ctx, &cli](std::stop_token st) {
          std::unique_lock lock(mu_);
          // Ends on the stop request from thread_'s destructor or at the deadline; cancellation of
          // ctx comes in through the wait's condition.
          Context both(st, ctx.deadline());
          std::stop_callback outer(ctx.token(), [this] {
            { std::lock_guard held(mu_); }
            cv_.notify_all();
          });
          both.Wait(cv_, lock, [&] { return ctx.Canceled(); });
          // A wait ended by the destructor means the request is over, so ctx is asked again before
          // the client is stopped.
          if (ctx.Done()) cli.stop();
        }) {}

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::jthread thread_;  // last: stopped and joined before the members it uses go away
};

}  // namespace

Status HttpsGet(const Context& ctx, const std::string& url, const HttpsOptions& opts, const OnHead& on_head,
                const OnBody& on_body) {
  std::string current = url;
  for (int hop = 0;; ++hop) {
    RETURN_IF_ERROR(ctx.Err());
    ASSIGN_OR_RETURN(Url u, ParseHttpsUrl(current));
    httplib::Client cli(u.origin);
    if (!cli.is_valid()) return Fail("invalid URL \"" + current + "\"");
    if (!opts.ca_file.empty()) cli.set_ca_cert_path(opts.ca_file);
    cli.enable_server_certificate_verification(true);
    // The loop here follows redirects itself, as httplib would do so without ParseHttpsUrl's
    // checks.
    cli.set_follow_location(false);
    cli.set_url_encode(false);
    cli.set_keep_alive(false);
    auto left = ctx.deadline() ? std::chrono::duration_cast<std::chrono::microseconds>(*ctx.deadline() - std::chrono::steady_clock::now())
                               : std::chrono::microseconds(std::chrono::minutes(5));
    // A deadline that passed since the check above would give zero or less; the floor keeps the
    // timeouts positive.
    left = std::max(left, std::chrono::microseconds(1000));
    cli.set_connection_timeout(left);
    cli.set_read_timeout(left);
    cli.set_write_timeout(left);

    bool stopped = false;
    std::optional<std::string> location;
    httplib::Headers headers{{"User-Agent", opts.user_agent}};
    httplib::Error transport = httplib::Error::Success;
    {
      Watchdog watchdog(ctx, cli);
      httplib::Result res = cli.Get(
          u.target, headers,
          [&](const httplib::Response& r) {
            // A redirect status without Location is treated as an ordinary reply and reaches
            // on_head.
            if (IsRedirect(r.status) && r.has_header("Location")) {
              location = r.get_header_value("Location");
              return false;
            }
            ResponseHead head{.status = r.status};
            if (r.has_header("Content-Length")) {
              std::string v = r.get_header_value("Content-Length");
              int64_t n = -1;
              auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
              // Only a whole, non-negative number counts; "12x" leaves content_length at -1.
              if (ec == std::errc() && end == v.data() + v.size() && n >= 0) head.content_length = n;
            }
            if (!on_head(head)) stopped = true;
            return !stopped;
          },
          [&](const char* data, size_t n) {
            if (ctx.Done()) return false;
            if (!on_body(std::string_view(data, n))) stopped = true;
            return !stopped;
          });
      transport = res.error();
    }
    if (location) {
      // hop starts at 0, so the tenth redirect in a row, at hop 9, ends the call.
      if (hop + 1 >= kMaxRedirects) return Fail("stopped after " + std::to_string(kMaxRedirects) + " redirects");
      current = ResolveLocation(u, *location);
      continue;
    }
    if (stopped) return Ok();
    // Comes before transport, because a connection cut by the watchdog also shows up as a
    // transport error.
    RETURN_IF_ERROR(ctx.Err());
    if (transport != httplib::Error::Success)
      return Fail("Get \"" + current + "\": " + Describe(transport));
    return Ok();
  }
}

}  // namespace parlevo::updater
