#include "updater/tls_stream.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <array>
#include <optional>
#include <stop_token>

#include "platform/net.hpp"
#include "platform/socket.hpp"
#include "platform/trust_roots.hpp"

namespace parlevo::updater {
namespace {

// With read-ahead OpenSSL fills this buffer in one socket read and decrypts the records out of
// it, instead of a small read per record header and body. Larger reads also mean fewer window
// updates the receiving side has to send: 256 KiB measured clearly faster than 64 KiB.
constexpr size_t kSocketRead = 256 << 10;
constexpr auto kConnectTimeout = std::chrono::seconds(30);

class OpenSslClient final : public TlsClient {
 public:
  explicit OpenSslClient(SSL_CTX* ctx) : ctx_(ctx) {}
  ~OpenSslClient() override { SSL_CTX_free(ctx_); }
  SSL_CTX* get() const { return ctx_; }

 private:
  SSL_CTX* ctx_;
};

// What the socket BIO below reads and writes through: our platform's calls, never waiting, so
// that every wait happens in one place that also watches the context.
struct Transport {
  platform::SocketHandle sock = platform::kInvalidSocket;
};

int BioWrite(BIO* b, const char* data, int len) {
  auto* t = static_cast<Transport*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  for (;;) {
    platform::IoResult r = platform::Send(t->sock, data, static_cast<size_t>(len), platform::SocketWait::kNoWait);
    if (r.status == platform::IoStatus::kInterrupted) continue;
    if (r.status == platform::IoStatus::kWouldBlock) {
      BIO_set_retry_write(b);
      return -1;
    }
    if (!r.ok()) return -1;
    return static_cast<int>(r.count);
  }
}

int BioRead(BIO* b, char* buf, int len) {
  auto* t = static_cast<Transport*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  for (;;) {
    platform::IoResult r = platform::Recv(t->sock, buf, static_cast<size_t>(len), platform::SocketWait::kNoWait);
    if (r.status == platform::IoStatus::kInterrupted) continue;
    if (r.status == platform::IoStatus::kWouldBlock) {
      BIO_set_retry_read(b);
      return -1;
    }
    if (!r.ok()) return -1;
    return static_cast<int>(r.count);
  }
}

long BioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int BioCreate(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

BIO_METHOD* SocketBioMethod() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "parlevo socket");
    if (m == nullptr) return m;
    BIO_meth_set_write(m, BioWrite);
    BIO_meth_set_read(m, BioRead);
    BIO_meth_set_ctrl(m, BioCtrl);
    BIO_meth_set_create(m, BioCreate);
    return m;
  }();
  return method;
}

bool IsIpLiteral(const std::string& host) {
  ASN1_OCTET_STRING* ip = a2i_IPADDRESS(host.c_str());
  if (ip == nullptr) return false;
  ASN1_OCTET_STRING_free(ip);
  return true;
}

struct WakeOnStop {
  platform::PollWaker* waker;
  void operator()() const { waker->Wake(); }
};

class OpenSslStream final : public TlsStream {
 public:
  OpenSslStream(const Context& ctx, platform::Socket sock) : ctx_(ctx), sock_(std::move(sock)) {
    transport_.sock = sock_.get();
    on_stop_.emplace(ctx_.token(), WakeOnStop{&waker_});
  }
  ~OpenSslStream() override {
    on_stop_.reset();  // before the waker it calls goes away
    if (ssl_ != nullptr) SSL_free(ssl_);
  }

  Status Handshake(SSL_CTX* tls, const std::string& host) {
    ssl_ = SSL_new(tls);
    if (ssl_ == nullptr) return Fail("TLS handshake failed");
    BIO* b = BIO_new(SocketBioMethod());
    if (b == nullptr) return Fail("TLS handshake failed");
    BIO_set_data(b, &transport_);
    SSL_set_bio(ssl_, b, b);
    if (IsIpLiteral(host)) {
      if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), host.c_str()) != 1) return Fail("TLS handshake failed");
    } else {
      SSL_set_hostflags(ssl_, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      if (SSL_set1_host(ssl_, host.c_str()) != 1 || SSL_set_tlsext_host_name(ssl_, host.c_str()) != 1)
        return Fail("TLS handshake failed");
    }
    for (;;) {
      ERR_clear_error();
      int rc = SSL_connect(ssl_);
      if (rc == 1) return Ok();
      Result<bool> again = Retry(rc);
      if (!again) return Fail(again.error());
      if (*again) continue;
      RETURN_IF_ERROR(ctx_.Err());
      switch (long v = SSL_get_verify_result(ssl_); v) {
        case X509_V_OK: return Fail("TLS handshake failed");
        case X509_V_ERR_HOSTNAME_MISMATCH:
        case X509_V_ERR_IP_ADDRESS_MISMATCH: return Fail("server certificate is not valid for " + host);
        default: return Fail("server certificate is not trusted");
      }
    }
  }

  Status Write(std::string_view data) override {
    while (!data.empty()) {
      RETURN_IF_ERROR(ctx_.Err());
      ERR_clear_error();
      size_t n = 0;
      int rc = SSL_write_ex(ssl_, data.data(), data.size(), &n);
      if (rc == 1) {
        data.remove_prefix(n);
        continue;
      }
      Result<bool> again = Retry(rc);
      if (!again) return Fail(again.error());
      if (*again) continue;
      RETURN_IF_ERROR(ctx_.Err());
      return Fail("connection broken while sending the request");
    }
    return Ok();
  }

  Result<size_t> Read(char* buf, size_t size) override {
    for (;;) {
      // Checked on every read, not only before a wait: a server that keeps sending must still
      // not outlast the deadline.
      RETURN_IF_ERROR(ctx_.Err());
      ERR_clear_error();
      size_t n = 0;
      int rc = SSL_read_ex(ssl_, buf, size, &n);
      if (rc == 1) return n;
      if (SSL_get_error(ssl_, rc) == SSL_ERROR_ZERO_RETURN) return size_t{0};
      Result<bool> again = Retry(rc);
      if (!again) return Fail(again.error());
      if (*again) continue;
      RETURN_IF_ERROR(ctx_.Err());
      return Fail("connection broken while reading the reply");
    }
  }

 private:
  // After a call that did not succeed: true when it should be made again (the socket it waited
  // for is ready), false when it failed for good.
  Result<bool> Retry(int rc) {
    switch (SSL_get_error(ssl_, rc)) {
      case SSL_ERROR_WANT_READ: RETURN_IF_ERROR(Wait(platform::kSocketReadable)); return true;
      case SSL_ERROR_WANT_WRITE: RETURN_IF_ERROR(Wait(platform::kSocketWritable)); return true;
      default: return false;
    }
  }

  // Until the socket is ready, the deadline passes, or the context is cancelled (the waker).
  Status Wait(unsigned events) {
    for (;;) {
      RETURN_IF_ERROR(ctx_.Err());
      auto until = ctx_.deadline().value_or(platform::SocketClock::time_point::max());
      // Without a waker the host refused, cancellation is noticed in slices instead.
      if (waker_.Handle() == platform::kInvalidSocket)
        until = std::min(until, platform::SocketClock::now() + std::chrono::milliseconds(100));
      std::array<platform::PollEntry, 2> entries{{{.sock = sock_.get(), .events = events},
                                                  {.sock = waker_.Handle(), .events = platform::kSocketReadable}}};
      platform::IoResult r = platform::Poll(entries, until);
      if (r.status == platform::IoStatus::kInterrupted) continue;
      if (!r.ok()) return Fail("connection broken: " + platform::SocketErrorText(r.error));
      if (entries[0].ready) return Ok();
      if (entries[1].ready) waker_.Drain();
    }
  }

  Context ctx_;
  platform::Socket sock_;
  Transport transport_;
  platform::PollWaker waker_;
  std::optional<std::stop_callback<WakeOnStop>> on_stop_;
  SSL* ssl_ = nullptr;  // owns the BIO
};

}  // namespace

Result<std::shared_ptr<TlsClient>> TlsClient::Make(const TlsTrust& trust) {
  SSL_CTX* raw = SSL_CTX_new(TLS_client_method());
  if (raw == nullptr) return Fail("cannot start TLS");
  auto client = std::make_shared<OpenSslClient>(raw);
  SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION);
  SSL_CTX_set_verify(raw, SSL_VERIFY_PEER, nullptr);
  if (!trust.ca_file.empty()) {
    if (SSL_CTX_load_verify_locations(raw, trust.ca_file.c_str(), nullptr) != 1)
      return Fail("cannot load the trusted certificates");
  } else {
    SSL_CTX_set_default_verify_paths(raw);
    X509_STORE* store = SSL_CTX_get_cert_store(raw);
    for (const std::string& der : platform::SystemRootCertificates()) {
      const auto* p = reinterpret_cast<const unsigned char*>(der.data());
      if (X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()))) {
        X509_STORE_add_cert(store, cert);
        X509_free(cert);
      }
    }
  }
  ERR_clear_error();  // roots the store already held leave errors behind
  SSL_CTX_set_read_ahead(raw, 1);
  SSL_CTX_set_default_read_buffer_len(raw, kSocketRead);
  // The body's own framing says where it ends; a close without TLS's goodbye is then an end of
  // stream, and a body cut short is caught by that framing.
  SSL_CTX_set_options(raw, SSL_OP_IGNORE_UNEXPECTED_EOF);
  return std::shared_ptr<TlsClient>(std::move(client));
}

Result<std::unique_ptr<TlsStream>> TlsStream::Open(const Context& ctx, const std::shared_ptr<TlsClient>& client,
                                                   const std::string& host, const std::string& port) {
  RETURN_IF_ERROR(ctx.Err());
  if (SocketBioMethod() == nullptr) return Fail("cannot start TLS");
  auto until = std::chrono::steady_clock::now() + kConnectTimeout;
  if (ctx.deadline() && *ctx.deadline() < until) until = *ctx.deadline();
  Result<platform::Socket> sock = platform::ConnectTcp(ctx, host, port, until);
  if (!sock) {
    RETURN_IF_ERROR(ctx.Err());
    return Fail("cannot connect to the server (" + sock.error().message() + ")");
  }
  auto stream = std::make_unique<OpenSslStream>(ctx, std::move(*sock));
  RETURN_IF_ERROR(stream->Handshake(static_cast<const OpenSslClient&>(*client).get(), host));
  return std::unique_ptr<TlsStream>(std::move(stream));
}

}  // namespace parlevo::updater
