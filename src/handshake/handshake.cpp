/*
 * Keeps the service's port, version and signing secret in one machine-wide registry key. Writers
 * open the key through OpenForWrite, which creates it when absent, while Load opens it read-only
 * and so leaves no trace if nothing was published. The secret travels as raw bytes in memory and
 * as hex text in the registry, with EncodeHex and DecodeHex converting at that border. A reader
 * needs both port and secret, so Load succeeds only after PublishPort and LoadOrCreateSecret have
 * each run once.
 */
#include "handshake/handshake.hpp"

#include <optional>

#include "platform/registry.hpp"

namespace parlevo::handshake {
namespace {

using platform::Access;
using platform::Hive;
using platform::RegistryKey;
using platform::View;

// Returns -1 for a non-digit, which DecodeHex tests before it combines two digits.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes hexadecimal text (either case); nothing on an odd length or a bad digit.
std::optional<std::string> DecodeHex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = HexDigit(text[i]), lo = HexDigit(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // The first digit is the high half: "a5" gives 10 << 4 | 5 = 165.
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  return out;
}

std::string EncodeHex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The unsigned type matters: a negative char would shift to a negative index into kHex.
  for (unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xf]);
  }
  return out;
}

// The secret held in the key, when it is valid.
std::optional<std::string> StoredSecret(const RegistryKey& key) {
  Result<std::string> text = key.GetString(kValueSecret);
  // A missing value, a wrong type and an empty string all count as no secret, so
  // LoadOrCreateSecret replaces them.
  if (!text || text->empty()) return std::nullopt;
  std::optional<std::string> bytes = DecodeHex(*text);
  if (!bytes || bytes->size() != kSecretSize) return std::nullopt;
  return bytes;
}

Result<RegistryKey> OpenForWrite() {
  // The view must match the one in Load, or a 32-bit process would be redirected to another key.
  return RegistryKey::Create(Hive::kLocalMachine, kKeyPath, Access::kReadWrite, View::k64);
}

}  // namespace

Status PublishPort(uint32_t port) {
  Result<RegistryKey> key = OpenForWrite();
  if (!key) return Fail(Wrap(key.error(), "handshake: open key"));
  if (Status s = key->SetDword(kValuePort, port); !s) return Fail(Wrap(s.error(), "handshake: set Port"));
  return Ok();
}

Status PublishVersion(std::string_view version) {
  ASSIGN_OR_RETURN(RegistryKey key, OpenForWrite());
  return key.SetString(kValueVersion, version);
}

Result<std::string> LoadOrCreateSecret(const std::function<Result<std::string>()>& generate) {
  Result<RegistryKey> key = OpenForWrite();
  if (!key) return Fail(Wrap(key.error(), "handshake: open key"));
  if (std::optional<std::string> stored = StoredSecret(*key)) return *stored;

  Result<std::string> fresh = generate();
  if (!fresh) return Fail(fresh.error());
  // Checked before the write, so what gets stored passes StoredSecret on the next start.
  if (fresh->size() != kSecretSize)
    return Fail("handshake: secret must be 32 bytes, got " + std::to_string(fresh->size()));
  if (Status s = key->SetString(kValueSecret, EncodeHex(*fresh)); !s)
    return Fail(Wrap(s.error(), "handshake: set Secret"));
  return *fresh;
}

Result<Rendezvous> Load() {
  Result<RegistryKey> key = RegistryKey::Open(Hive::kLocalMachine, kKeyPath, Access::kRead, View::k64);
  if (!key) return Fail(Error(ErrNotPublished));
  Result<uint64_t> port = key->GetInteger(kValuePort);
  if (!port) return Fail(Error(ErrNotPublished));
  Result<std::string> text = key->GetString(kValueSecret);
  if (!text || text->empty()) return Fail(Error(ErrNotPublished));
  std::optional<std::string> secret = DecodeHex(*text);
  // Text that is present but undecodable gets its own error, unlike a missing value.
  if (!secret || secret->size() != kSecretSize) return Fail(Error(ErrSecretMalformed));
  Result<std::string> version = key->GetString(kValueVersion);
  // A missing version is not an error and becomes an empty string.
  return Rendezvous{.Port = *port, .Secret = std::move(*secret), .Version = version ? *version : std::string()};
}

}  // namespace parlevo::handshake
