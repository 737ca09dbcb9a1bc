#include "tray/web_client.hpp"

#include <httplib.h>


namespace parlevo::tray {
namespace {

struct Target {
  std::string origin;  // scheme://host[:port]
  std::string path;    // path and query
};

Result<Target> Split(const std::string& url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string::npos) return Fail(Error(kErrBadURL, "invalid URL \"" + url + "\""));
  const size_t path_at = url.find('/', scheme + 3);
  return Target{.origin = url.substr(0, path_at), .path = path_at == std::string::npos ? "/" : url.substr(path_at)};
}

Result<std::unique_ptr<httplib::Client>> NewClient(const std::string& origin, const std::string& url) {
  auto cli = std::make_unique<httplib::Client>(origin);
  if (!cli->is_valid()) return Fail(Error(kErrBadURL, "invalid URL \"" + url + "\""));
  cli->enable_server_certificate_verification(true);
  return cli;
}

// One exchange on cli, whose connection may be fresh or kept alive.
Result<WebReply> Exchange(httplib::Client& cli, const Context& parent, const WebRequest& r, const std::string& path) {
  const Context ctx = parent.WithTimeout(r.budget);
  const auto budget = std::chrono::duration_cast<std::chrono::microseconds>(r.budget);
  // Set on each call, as a pooled client still has the last request's values. Each timeout covers
  // a single step, so the receiver below also checks ctx while the body arrives.
  cli.set_connection_timeout(budget);
  cli.set_read_timeout(budget);
  cli.set_write_timeout(budget);
  if (!r.ca_file.empty()) cli.set_ca_cert_path(r.ca_file);

  httplib::Request req;
  req.method = r.method;
  req.path = path;
  req.body = r.body;
  for (const auto& [k, v] : r.headers) req.set_header(k, v);

  WebReply out;
  bool cut = false, expired = false;
  req.response_handler = [&](const httplib::Response& res) {
    out.status = res.status;
    return true;
  };
  req.content_receiver = [&](const char* data, size_t n, uint64_t, uint64_t) {
    if (ctx.Done()) {
      expired = true;
      return false;
    }
    // Cannot wrap, since the body never grows past max_answer: with a limit of 10, 8 bytes held
    // and 5 arriving, 2 are added and reading stops.
    const size_t room = r.max_answer - out.body.size();
    out.body.append(data, std::min(n, room));
    if (n >= room) {
      // Reading on past the limit would only be thrown away; the cut answer is the answer.
      cut = n > room || out.body.size() == r.max_answer;
      return !cut;
    }
    return true;
  };
  httplib::Result res = cli.send(req);
  // A receiver that returns false makes send report an error, so cut and expired are looked at
  // before res.
  if (cut) return out;
  if (expired) return Fail(Error(kDeadlineExceeded));
  if (!res) {
    std::string why = httplib::to_string(res.error());
    if (res.error() == httplib::Error::SSLServerVerification) why += " (certificate not trusted)";
    return Fail(r.method + " " + r.url + ": " + why);
  }
  out.status = res->status;
  return out;
}

}  // namespace

Result<WebReply> Fetch(const Context& ctx, const WebRequest& r) {
  ASSIGN_OR_RETURN(Target t, Split(r.url));
  ASSIGN_OR_RETURN(std::unique_ptr<httplib::Client> cli, NewClient(t.origin, r.url));
  return Exchange(*cli, ctx, r, t.path);
}

}  // namespace parlevo::tray
