// HttpsGet against TLS servers on 127.0.0.1 with certificates made here: the HTTP library's
// server for well-formed replies, and a bare TLS server of this file for replies no server
// library would send (garbled heads, cut bodies, silence).
#include "updater/https_get.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/broken_pipe.hpp"
#include "platform/socket.hpp"
#include "platform/testing/temp_env.hpp"

namespace parlevo::updater {
namespace {

namespace fs = std::filesystem;

// A key and a self-signed certificate for the subject alternative names given
// ("IP:127.0.0.1", "DNS:localhost").
struct Identity {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, EVP_PKEY_free};
  std::unique_ptr<X509, decltype(&X509_free)> cert{nullptr, X509_free};
  std::string pem;
};

Identity MakeIdentity(const std::string& name, const std::string& san) {
  Identity id;
  id.key.reset(EVP_EC_gen("P-256"));
  id.cert.reset(X509_new());
  X509* x = id.cert.get();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), static_cast<long>(std::hash<std::string>{}(name) & 0x7fffffff));
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 2 * 86400);
  X509_set_pubkey(x, id.key.get());
  X509_NAME* subject = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
  X509_set_issuer_name(x, subject);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_basic_constraints, std::string("critical,CA:TRUE")}, std::pair{NID_subject_alt_name, san}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str());
    EXPECT_NE(ext, nullptr) << value;
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  EXPECT_GT(X509_sign(x, id.key.get(), EVP_sha256()), 0);
  BIO* mem = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(mem, x);
  char* data = nullptr;
  long n = BIO_get_mem_data(mem, &data);
  id.pem.assign(data, static_cast<size_t>(n));
  BIO_free(mem);
  return id;
}

// What one GET gave: the head it saw and the whole body, or the error.
struct Got {
  Status status;
  ResponseHead head;
  std::string body;
};

Got Get(const Context& ctx, const std::string& url, const std::string& ca_file) {
  Got g;
  g.status = HttpsGet(
      ctx, url, HttpsOptions{.user_agent = "parlevo-updater/test", .ca_file = ca_file},
      [&](const ResponseHead& h) {
        g.head = h;
        return true;
      },
      [&](std::string_view chunk) {
        g.body.append(chunk);
        return true;
      });
  return g;
}

std::string ErrorText(const Status& s) { return s ? std::string("ok") : s.error().message(); }

class HttpsGetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = platform::testing::MakeTempDir("parlevo-https-get-");
    server_id_ = MakeIdentity("parlevo test server", "IP:127.0.0.1");
    ca_file_ = TrustFile("server.pem", server_id_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::string TrustFile(const std::string& name, const Identity& id) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << id.pem;
    return path;
  }

  std::string dir_;
  Identity server_id_;
  std::string ca_file_;
};

// The HTTP library's TLS server, listening on 127.0.0.1 until destroyed.
class LibraryServer {
 public:
  explicit LibraryServer(const Identity& id) : server_(id.cert.get(), id.key.get()) {}
  ~LibraryServer() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  httplib::SSLServer& operator*() { return server_; }
  httplib::SSLServer* operator->() { return &server_; }
  int Start() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // A stop before the server runs would be lost, and the destructor would wait for ever.
    for (int i = 0; i < 10000 && !server_.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(server_.is_running());
    return port_;
  }
  std::string Url(std::string_view host, std::string_view path) const {
    return "https://" + std::string(host) + ":" + std::to_string(port_) + std::string(path);
  }

 private:
  httplib::SSLServer server_;
  std::thread thread_;
  int port_ = 0;
};

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7919) >> 3);
  return s;
}

TEST_F(HttpsGetTest, ReadsSizedAndChunkedBodiesWholeAndFollowsHttpsRedirects) {
  const std::string big = Pattern((3 << 20) + 17);
  LibraryServer server(server_id_);
  std::string user_agent;
  server->Get("/sized", [&](const httplib::Request& req, httplib::Response& res) {
    user_agent = req.get_header_value("User-Agent");
    res.set_content(big, "application/octet-stream");
  });
  server->Get("/chunked", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream", [&](size_t offset, httplib::DataSink& sink) {
      if (offset >= big.size()) {
        sink.done();
        return true;
      }
      // Uneven pieces, so chunk boundaries fall anywhere in the reads.
      size_t n = std::min<size_t>(big.size() - offset, 1 + (offset * 31) % 70000);
      return sink.write(big.data() + offset, n);
    });
  });
  server->Get(R"(/hop/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
    int n = std::stoi(req.matches[1]);
    res.set_redirect(n == 0 ? "/sized" : "/hop/" + std::to_string(n - 1));
  });
  server->Get("/relative/dir/start", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("../../sized"); });
  server->Get("/missing", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  server.Start();

  struct Case {
    const char* name;
    const char* path;
    int status;
    int64_t content_length;
    const std::string* body;
  };
  const std::string none;
  const Case cases[] = {
      {"sized", "/sized", 200, static_cast<int64_t>(big.size()), &big},
      {"chunked, length undeclared", "/chunked", 200, -1, &big},
      {"ten redirects", "/hop/9", 200, static_cast<int64_t>(big.size()), &big},
      {"relative redirect", "/relative/dir/start", 200, static_cast<int64_t>(big.size()), &big},
      {"status passed on", "/missing", 404, 0, &none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Got g = Get(Context().WithTimeout(std::chrono::seconds(60)), server.Url("127.0.0.1", c.path), ca_file_);
    ASSERT_TRUE(g.status) << ErrorText(g.status);
    EXPECT_EQ(g.head.status, c.status);
    EXPECT_EQ(g.head.content_length, c.content_length);
    EXPECT_TRUE(g.body == *c.body) << g.body.size() << " bytes";
  }
  EXPECT_EQ(user_agent, "parlevo-updater/test");

  Got eleven = Get(Context().WithTimeout(std::chrono::seconds(60)), server.Url("127.0.0.1", "/hop/10"), ca_file_);
  EXPECT_EQ(ErrorText(eleven.status), "stopped after 10 redirects");
}

TEST_F(HttpsGetTest, RefusesServersItCannotTrustAndRedirectsOffHttps) {
  Identity other = MakeIdentity("someone else", "IP:127.0.0.1");
  Identity other_ip = MakeIdentity("another address", "IP:127.0.0.2");
  Identity named = MakeIdentity("named host", "DNS:localhost");
  struct Case {
    const char* name;
    const Identity* served;
    const Identity* trusted;  // nullptr: a trust file that does not exist
    const char* host;
    const char* path;
    std::string want;  // the error after the URL's quote, or "ok"
  };
  const Case cases[] = {
      {"trusted certificate for the name", &named, &named, "localhost", "/body", "ok"},
      {"certificate of someone else", &server_id_, &other, "127.0.0.1", "/body", "server certificate is not trusted"},
      {"certificate for another address", &other_ip, &other_ip, "127.0.0.1", "/body",
       "server certificate is not valid for 127.0.0.1"},
      {"certificate for an address, asked by name", &server_id_, &server_id_, "localhost", "/body",
       "server certificate is not valid for localhost"},
      {"no trust file", &server_id_, nullptr, "127.0.0.1", "/body", "cannot load the trusted certificates"},
      {"redirect to plain HTTP", &server_id_, &server_id_, "127.0.0.1", "/to-http", "refusing non-HTTPS URL"},
      {"redirect to a file", &server_id_, &server_id_, "127.0.0.1", "/to-file", "refusing non-HTTPS URL \"file:///etc/passwd\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LibraryServer server(*c.served);
    std::atomic<int> bodies{0};
    server->Get("/body", [&](const httplib::Request&, httplib::Response& res) {
      ++bodies;
      res.set_content("hello", "text/plain");
    });
    server->Get("/to-http", [&](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("http://127.0.0.1:1/body");
    });
    server->Get("/to-file", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("file:///etc/passwd"); });
    server.Start();
    std::string trust = c.trusted ? TrustFile("trust.pem", *c.trusted) : dir_ + "/absent.pem";
    Got g = Get(Context().WithTimeout(std::chrono::seconds(60)), server.Url(c.host, c.path), trust);
    std::string got = ErrorText(g.status);
    if (c.want == "ok") {
      EXPECT_EQ(got, "ok");
      EXPECT_EQ(g.body, "hello");
    } else {
      EXPECT_NE(got.find(c.want), std::string::npos) << got;
      EXPECT_TRUE(g.body.empty());
      EXPECT_EQ(bodies.load(), 0);
    }
  }
}

// A bare TLS server on 127.0.0.1 that serves one connection at a time: it reads the request's
// head, then sends what the case says and closes, or keeps quiet until the test ends.
class RawServer {
 public:
  enum class Mode {
    kReply,       // the reply bytes, then close
    kSilentTcp,   // accepts the connection, never speaks TLS
    kHold,        // the reply bytes, then silence with the connection open
    kEndless,     // the reply bytes, then chunks until the client goes (or 1 GiB, then the end)
  };

  RawServer(const Identity& id, Mode mode, std::string reply) : mode_(mode), reply_(std::move(reply)) {
    EXPECT_TRUE(platform::IgnoreBrokenPipe());
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx_, id.cert.get());
    SSL_CTX_use_PrivateKey(ctx_, id.key.get());
    Result<platform::Socket> l = platform::ListenLoopback(0);
    EXPECT_TRUE(l) << (l ? "" : l.error().message());
    if (l) listener_ = std::move(*l);
    port_ = platform::LocalAddress(listener_.get()).port;
    thread_ = std::jthread([this](std::stop_token st) { Serve(st); });
  }
  ~RawServer() {
    thread_.request_stop();
    cv_.notify_all();
    thread_.join();
    SSL_CTX_free(ctx_);
  }

  std::string Url(std::string_view path = "/package.msi") const {
    return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  // The request head of the last connection, once the reply bytes went out.
  std::string WaitUntilReplied() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(60), [&] { return replied_; });
    EXPECT_TRUE(replied_) << "the server never sent its reply";
    return request_;
  }

 private:
  void Serve(std::stop_token st) {
    while (!st.stop_requested()) {
      Result<platform::Socket> c = platform::Accept(listener_.get(), platform::SocketClock::now() + std::chrono::milliseconds(50));
      if (!c) continue;
      if (mode_ == Mode::kSilentTcp) {
        Hold(st);
        continue;
      }
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, static_cast<int>(c->get()));
      if (SSL_accept(ssl) == 1) Answer(st, ssl);
      SSL_free(ssl);
    }
  }

  void Answer(std::stop_token st, SSL* ssl) {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) return;
      head.append(buf, static_cast<size_t>(n));
    }
    {
      std::lock_guard lock(mu_);
      request_ = head;
    }
    // A client that refuses the reply early may close before all of it went out.
    bool sent = reply_.empty() || SSL_write(ssl, reply_.data(), static_cast<int>(reply_.size())) > 0;
    {
      std::lock_guard lock(mu_);
      replied_ = true;
    }
    cv_.notify_all();
    if (!sent) return;
    if (mode_ == Mode::kHold) Hold(st);
    if (mode_ == Mode::kEndless) {
      const std::string chunk = "10000\r\n" + std::string(0x10000, 'x') + "\r\n";
      for (size_t sent = 0; sent < (size_t{1} << 30) && !st.stop_requested(); sent += 0x10000)
        if (SSL_write(ssl, chunk.data(), static_cast<int>(chunk.size())) <= 0) return;
      SSL_write(ssl, "0\r\n\r\n", 5);
    }
    SSL_shutdown(ssl);
  }

  void Hold(std::stop_token st) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, st, [] { return false; });
  }

  Mode mode_;
  std::string reply_;
  SSL_CTX* ctx_ = nullptr;
  platform::Socket listener_;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::string request_;  // guarded by mu_
  bool replied_ = false;  // guarded by mu_
  std::jthread thread_;
};

TEST_F(HttpsGetTest, ReadsRepliesByTheirFramingAndRefusesGarbledOnes) {
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  struct Case {
    const char* name;
    std::string reply;
    std::string want;  // the body, or the error after the URL's quote
    bool error;
  };
  const Case cases[] = {
      {"chunked with extensions and trailers", ok + "Transfer-Encoding: chunked\r\n\r\n5;name=x\r\nhello\r\n6\r\n world\r\n0\r\nX-Sum: 1\r\n\r\n",
       "hello world", false},
      {"chunked beside a length: the chunks decide",
       ok + "Content-Length: 3\r\nTransfer-Encoding: Chunked\r\n\r\nB\r\nhello world\r\n0\r\n\r\n", "hello world", false},
      {"interim reply first", "HTTP/1.1 100 Continue\r\n\r\n" + ok + "Content-Length: 2\r\n\r\nhi", "hi", false},
      {"body up to the close", "HTTP/1.0 200 OK\r\n\r\nuntil the end", "until the end", false},
      {"sized body cut short", ok + "Content-Length: 10\r\n\r\nhello", "connection closed before the reply was complete", true},
      {"chunked body cut short", ok + "Transfer-Encoding: chunked\r\n\r\n5\r\nhel", "connection closed before the reply was complete", true},
      {"garbled status line", "HTTP/1.1 2OO OK\r\n\r\n", "invalid reply header: status line", true},
      {"not HTTP at all", "SSH-2.0-server\r\n\r\n", "invalid reply header: status line", true},
      {"header without a colon", ok + "Content-Length 5\r\n\r\nhello", "invalid reply header: line without a name", true},
      {"folded header line", ok + "X-A: 1\r\n  more: 2\r\n\r\n", "invalid reply header: name \"  more\"", true},
      {"control byte in a value", ok + "X-A: a\x01" "b\r\n\r\n", "invalid reply header: x-a value", true},
      {"conflicting lengths", ok + "Content-Length: 5\r\nContent-Length: 6\r\n\r\nhello", "invalid reply header: conflicting Content-Length", true},
      {"negative length", ok + "Content-Length: -1\r\n\r\n", "invalid reply header: Content-Length \"-1\"", true},
      {"oversized header line", ok + "X-Pad: " + std::string(40 << 10, 'a') + "\r\n\r\n", "invalid reply header: larger than 32768 bytes", true},
      {"many headers past the limit", ok + [] {
         std::string h;
         for (int i = 0; i < 2000; ++i) h += "X-" + std::to_string(i) + ": padding padding\r\n";
         return h;
       }() + "\r\n",
       "invalid reply header: larger than 32768 bytes", true},
      {"chunk size not hex", ok + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", "invalid chunked body: size \"zz\"", true},
      {"chunk size past 64 bits", ok + "Transfer-Encoding: chunked\r\n\r\n1ffffffffffffffff\r\n", "invalid chunked body: size", true},
      {"chunk without its line end", ok + "Transfer-Encoding: chunked\r\n\r\n5\r\nhelloX\r\n0\r\n\r\n",
       "invalid chunked body: no line end after a chunk", true},
      {"endless chunk size line", ok + "Transfer-Encoding: chunked\r\n\r\n" + std::string(8000, '0'), "invalid chunked body: line too long",
       true},
      {"another transfer coding", ok + "Transfer-Encoding: gzip, chunked\r\n\r\n", "unsupported transfer encoding \"gzip, chunked\"", true},
      {"a content coding", ok + "Content-Encoding: gzip\r\nContent-Length: 0\r\n\r\n", "unsupported content encoding \"gzip\"", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server(server_id_, RawServer::Mode::kReply, c.reply);
    Got g = Get(Context().WithTimeout(std::chrono::seconds(60)), server.Url("/package.msi?v=1"), ca_file_);
    std::string request = server.WaitUntilReplied();
    EXPECT_TRUE(request.starts_with("GET /package.msi?v=1 HTTP/1.1\r\nHost: 127.0.0.1:")) << request;
    if (c.error) {
      std::string got = ErrorText(g.status);
      EXPECT_NE(got.find("\": " + c.want), std::string::npos) << got;
    } else {
      ASSERT_TRUE(g.status) << ErrorText(g.status);
      EXPECT_EQ(g.body, c.want);
      EXPECT_EQ(g.head.status, 200);
    }
  }
}

TEST_F(HttpsGetTest, AServerThatGoesSilentOrNeverStopsEndsAtTheDeadline) {
  struct Case {
    const char* name;
    RawServer::Mode mode;
    std::string reply;
  };
  const Case cases[] = {
      {"silent before the handshake", RawServer::Mode::kSilentTcp, ""},
      {"silent after the request", RawServer::Mode::kHold, ""},
      {"silent inside the head", RawServer::Mode::kHold, "HTTP/1.1 200 OK\r\nContent-"},
      {"silent inside the body", RawServer::Mode::kHold, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly ten.."},
      {"a body that never ends", RawServer::Mode::kEndless, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server(server_id_, c.mode, c.reply);
    Got g = Get(Context().WithTimeout(std::chrono::milliseconds(300)), server.Url(), ca_file_);
    ASSERT_FALSE(g.status) << g.body.size() << " bytes";
    EXPECT_TRUE(Is(g.status.error(), kDeadlineExceeded)) << g.status.error().message();
    EXPECT_EQ(g.status.error().message(), "context deadline exceeded");
  }
}

// A cancel from another thread must reach a read that waits on a silent server: with a minute's
// deadline, a wake-up that was lost would show as the deadline's error instead.
TEST_F(HttpsGetTest, CancellingEndsAWaitOnASilentServerAtOnce) {
  RawServer server(server_id_, RawServer::Mode::kHold, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nsome");
  CancelSource cancel(Context().WithTimeout(std::chrono::seconds(60)));
  std::jthread canceller([&] {
    server.WaitUntilReplied();
    cancel.Cancel();
  });
  Got g = Get(cancel.context(), server.Url(), ca_file_);
  ASSERT_FALSE(g.status);
  EXPECT_TRUE(Is(g.status.error(), kCanceled)) << g.status.error().message();
}

}  // namespace
}  // namespace parlevo::updater
