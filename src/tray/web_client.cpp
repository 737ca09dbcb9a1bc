#include "tray/web_client.hpp"

#include <httplib.h>

namespace parlevo::tray {

Result<WebReply> Fetch(const Context& parent, const WebRequest& r) {
  const Context ctx = parent.WithTimeout(r.budget);
  const size_t scheme = r.url.find("://");
  if (scheme == std::string::npos) return Fail(Error(kErrBadURL, "invalid URL \"" + r.url + "\""));
  const size_t path_at = r.url.find('/', scheme + 3);
  const std::string origin = r.url.substr(0, path_at);
  const std::string path = path_at == std::string::npos ? "/" : r.url.substr(path_at);

  httplib::Client cli(origin);
  if (!cli.is_valid()) return Fail(Error(kErrBadURL, "invalid URL \"" + r.url + "\""));
  const auto budget = std::chrono::duration_cast<std::chrono::microseconds>(r.budget);
  cli.set_connection_timeout(budget);
  cli.set_read_timeout(budget);
  cli.set_write_timeout(budget);
  if (!r.ca_file.empty()) cli.set_ca_cert_path(r.ca_file);
  cli.enable_server_certificate_verification(true);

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

}  // namespace parlevo::tray
