#include "loopback/sign.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

#include "base/random.hpp"

namespace parlevo::loopback {
namespace {

// Fetching the algorithms walks OpenSSL's provider tables; doing it once per process instead of
// once per request makes a signature check several times cheaper.
struct Algorithms {
  EVP_MD* sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  EVP_MAC* hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
};

const Algorithms& Algos() {
  static const Algorithms* algos = new Algorithms();  // never freed: used until process exit
  return *algos;
}

constexpr char kHex[] = "0123456789abcdef";

void AppendHex(std::string& out, std::span<const unsigned char> bytes) {
  for (unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0f]);
  }
}

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct MacCtxFree {
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};

// Keying an HMAC context looks the digest up by name and hashes the key; a process signs with
// one or two secrets, so the last keyed context is kept and each signature works on a copy.
class KeyedMacs {
 public:
  // A context keyed with secret, ready for its first update; null only when OpenSSL ran out of memory.
  std::unique_ptr<EVP_MAC_CTX, MacCtxFree> Copy(std::string_view secret) {
    std::lock_guard lock(mu_);
    if (!keyed_ || key_ != secret) {
      key_.clear();
      keyed_.reset(EVP_MAC_CTX_new(Algos().hmac));
      char digest_name[] = "SHA256";
      OSSL_PARAM params[] = {
          OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
          OSSL_PARAM_construct_end(),
      };
      if (!keyed_ || EVP_MAC_init(keyed_.get(), reinterpret_cast<const unsigned char*>(secret.data()), secret.size(),
                                  params) != 1) {
        keyed_.reset();
        return nullptr;
      }
      key_ = std::string(secret);
    }
    return std::unique_ptr<EVP_MAC_CTX, MacCtxFree>(EVP_MAC_CTX_dup(keyed_.get()));
  }

 private:
  std::mutex mu_;
  std::string key_;                                  // guarded by mu_
  std::unique_ptr<EVP_MAC_CTX, MacCtxFree> keyed_;  // guarded by mu_
};

std::unique_ptr<EVP_MAC_CTX, MacCtxFree> KeyedCopy(std::string_view secret) {
  static KeyedMacs* macs = new KeyedMacs();  // never freed: used until process exit
  return macs->Copy(secret);
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Result<std::string> GenerateSecret() {
  std::string secret(kSecretSize, '\0');
  Status st = random::CryptoBytes(
      std::span<uint8_t>(reinterpret_cast<uint8_t*>(secret.data()), secret.size()));
  if (!st) return Fail(Wrap(st.error(), "loopback: generate secret"));
  return secret;
}

std::string Sha256Hex(std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  // A context per call, not per thread: a thread-local one would be freed as its thread ends,
  // which some runtimes do after the thread's storage is already gone.
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex2(ctx.get(), Algos().sha256, nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), digest.data(), &len) != 1) {
    std::abort();  // only on allocation failure inside OpenSSL
  }
  std::string out;
  out.reserve(2 * len);
  AppendHex(out, std::span(digest.data(), len));
  return out;
}

namespace {
std::string CanonicalDigest(std::string_view method, std::string_view path, int64_t ts,
                            std::string_view nonce, std::string_view digest) {
  std::string s;
  s.reserve(method.size() + path.size() + nonce.size() + 96);
  s.append(method).push_back('\n');
  s.append(path).push_back('\n');
  s.append(std::to_string(ts)).push_back('\n');
  s.append(nonce).push_back('\n');
  s.append(digest);
  return s;
}
}  // namespace

std::string CanonicalString(std::string_view method, std::string_view path, int64_t ts,
                            std::string_view nonce, std::string_view body) {
  return CanonicalDigest(method, path, ts, nonce, Sha256Hex(body));
}

std::string Sign(std::string_view secret, std::string_view method, std::string_view path,
                 std::string_view nonce, TimePoint ts, std::string_view body) {
  return SignDigest(secret, method, path, nonce, ts, Sha256Hex(body));
}

std::string SignDigest(std::string_view secret, std::string_view method, std::string_view path,
                       std::string_view nonce, TimePoint ts, std::string_view body_sha256_hex) {
  const std::string canonical = CanonicalDigest(method, path, UnixSeconds(ts), nonce, body_sha256_hex);
  std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx = KeyedCopy(secret);
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  size_t len = 0;
  if (!ctx ||
      EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(canonical.data()), canonical.size()) != 1 ||
      EVP_MAC_final(ctx.get(), mac.data(), &len, mac.size()) != 1) {
    std::abort();  // only on allocation failure inside OpenSSL
  }
  std::string out;
  out.reserve(2 * len);
  AppendHex(out, std::span(mac.data(), len));
  return out;
}

struct Sha256::Impl {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx{EVP_MD_CTX_new()};
  bool ok = ctx && EVP_DigestInit_ex2(ctx.get(), Algos().sha256, nullptr) == 1;
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {}
Sha256::~Sha256() = default;

void Sha256::Update(std::string_view data) {
  if (impl_->ok) impl_->ok = EVP_DigestUpdate(impl_->ctx.get(), data.data(), data.size()) == 1;
}

std::string Sha256::HexDigest() {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  if (!impl_->ok || EVP_DigestFinal_ex(impl_->ctx.get(), digest.data(), &len) != 1) return "";
  impl_->ok = false;  // finalised: nothing more can be fed
  std::string out;
  out.reserve(2 * len);
  AppendHex(out, std::span(digest.data(), len));
  return out;
}

std::string HexEncode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  AppendHex(out, std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
  return out;
}

Result<std::string> HexDecode(std::string_view hex) {
  if (hex.size() % 2 != 0) return Fail("encoding/hex: odd length hex string");
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = HexValue(hex[i]), lo = HexValue(hex[i + 1]);
    if (hi < 0 || lo < 0) return Fail("encoding/hex: invalid byte");
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  return out;
}

}  // namespace parlevo::loopback
