// The signed release manifest: what it says, the exact bytes its signature covers, and the
// Ed25519 check against the public key built into the updater.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace parlevo::updater {

inline constexpr Sentinel kErrSignatureMismatch{"manifest signature mismatch"};

// One release as the manifest describes it; keys other than these are ignored.
struct updateManifest {
  std::string Version;     // "version"
  std::string MsiURL;      // "msi_url"
  std::string MsiSHA256;   // "msi_sha256", 64 hex digits in either case
  std::string MinVersion;  // "min_version", may be empty
  std::string Signature;   // "signature", base64 of 64 bytes
};

using PublicKey = std::array<uint8_t, 32>;

// Standard base64 with padding, strictly: "illegal base64 data at input byte N" otherwise.
Result<std::string> DecodeBase64(std::string_view text);

// The built-in key text: standard base64 of exactly 32 bytes.
Result<PublicKey> DecodePublicKey(std::string_view text);

// Parses the manifest's JSON (an object; each known key, when present, a string).
Result<updateManifest> ParseManifest(std::string_view body);

// version, msi_url, msi_sha256 and min_version joined by single line feeds, none at the end.
std::string SignedMessage(const updateManifest& m);

// Plain Ed25519 over SignedMessage; a signature that is not 64 bytes is refused unchecked.
Status verifyManifest(const updateManifest& m, const PublicKey& key);

}  // namespace parlevo::updater
