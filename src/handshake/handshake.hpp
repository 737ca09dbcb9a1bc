// Registry rendezvous: the service publishes its loopback port, version and signing secret under
// SOFTWARE\Parlevox in the machine hive (64-bit view); the tray and the command-line sender read
// them back with Load.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace parlevo::handshake {

// The machine-wide key, its values and the size of the signing secret.
inline constexpr std::string_view kKeyPath = "SOFTWARE\\Parlevox";
inline constexpr std::string_view kValuePort = "Port";
inline constexpr std::string_view kValueVersion = "Version";
inline constexpr std::string_view kValueSecret = "Secret";
inline constexpr size_t kSecretSize = 32;

// Load reports this when the key, Port or Secret is missing (the service never started).
inline constexpr Sentinel ErrNotPublished{"handshake: service has not published port/secret"};
// Load reports this when Secret is not 64 hexadecimal digits.
inline constexpr Sentinel ErrSecretMalformed{"handshake: secret malformed"};

// What the service published.
struct Rendezvous {
  uint64_t Port = 0;
  std::string Secret;  // raw bytes, kSecretSize long
  std::string Version;
};

// Writes Port (REG_DWORD). Errors: "handshake: open key: %w", "handshake: set Port: %w".
Status PublishPort(uint32_t port);
// Writes Version (REG_SZ); registry errors are returned unwrapped.
Status PublishVersion(std::string_view version);
// Returns the stored secret (raw bytes) when it is 64 hex digits; otherwise calls generate, checks
// it gives 32 bytes and stores it as 64 lower-case hex digits. A generator error is returned as is.
Result<std::string> LoadOrCreateSecret(const std::function<Result<std::string>()>& generate);
// Reads port, secret and version (version may be empty). Errors: ErrNotPublished, ErrSecretMalformed.
Result<Rendezvous> Load();

}  // namespace parlevo::handshake
