/*
 * Decodes the release manifest from JSON and checks its Ed25519 signature with OpenSSL. Parsing
 * only fills the fields; nothing in them is vouched for until verifyManifest has rebuilt the
 * signed text from them and checked it. The base64 decoder serves both the key and the signature.
 */
#include "updater/manifest.hpp"

#include <openssl/evp.h>

#include <memory>

#include "base/json.hpp"

namespace parlevo::updater {
namespace {

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

Error IllegalBase64(size_t at) { return Error("illegal base64 data at input byte " + std::to_string(at)); }

}  // namespace

Result<std::string> DecodeBase64(std::string_view text) {
  // Reports the start of the incomplete last group: 6 characters give byte 4.
  if (text.size() % 4 != 0) return Fail(IllegalBase64(text.size() / 4 * 4));
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    uint32_t acc = 0;
    int pad = 0;
    for (size_t j = 0; j < 4; ++j) {
      char c = text[i + j];
      if (c == '=') {
        // Padding only at the very end, one or two characters.
        if (i + 4 != text.size() || j < 2) return Fail(IllegalBase64(i + j));
        // A "=" in third place needs another in fourth: "YQ=x" fails at byte 3.
        if (j == 2 && text[i + 3] != '=') return Fail(IllegalBase64(i + 3));
        pad = static_cast<int>(4 - j);
        break;
      }
      int v = Base64Value(c);
      if (v < 0) return Fail(IllegalBase64(i + j));
      acc = (acc << 6) | static_cast<uint32_t>(v);
    }
    // Moves a short group up to 24 bits. "YQ==" gives 24 and 16, so acc is 1552; shifted 12 bits
    // further, its top byte is 97, "a".
    acc <<= 6 * pad;
    out.push_back(static_cast<char>(acc >> 16));
    if (pad < 2) out.push_back(static_cast<char>(acc >> 8));
    if (pad < 1) out.push_back(static_cast<char>(acc));
  }
  return out;
}

Result<PublicKey> DecodePublicKey(std::string_view text) {
  ASSIGN_OR_RETURN(std::string raw, DecodeBase64(text));
  if (raw.size() != 32) return Fail("ed25519 public key is " + std::to_string(raw.size()) + " bytes, want 32");
  PublicKey key{};
  std::copy(raw.begin(), raw.end(), key.begin());
  return key;
}

Result<updateManifest> ParseManifest(std::string_view body) {
  ASSIGN_OR_RETURN(json::Json doc, json::Parse(body));
  if (!doc.is_object()) return Fail("json: cannot unmarshal " + std::string(doc.type_name()) + " into manifest");
  updateManifest m;
  RETURN_IF_ERROR(json::GetString(doc, "version", &m.Version));
  RETURN_IF_ERROR(json::GetString(doc, "msi_url", &m.MsiURL));
  RETURN_IF_ERROR(json::GetString(doc, "msi_sha256", &m.MsiSHA256));
  RETURN_IF_ERROR(json::GetString(doc, "min_version", &m.MinVersion));
  RETURN_IF_ERROR(json::GetString(doc, "signature", &m.Signature));
  return m;
}

std::string SignedMessage(const updateManifest& m) {
  // Signer and updater must build the same bytes, so a change in the order or the separators
  // invalidates existing signatures.
  return m.Version + "\n" + m.MsiURL + "\n" + m.MsiSHA256 + "\n" + m.MinVersion;
}

Status verifyManifest(const updateManifest& m, const PublicKey& key) {
  Result<std::string> sig = DecodeBase64(m.Signature);
  // Undecodable text gets the same error as a wrong signature.
  if (!sig || sig->size() != 64) return Fail(kErrSignatureMismatch);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!pkey || !md || EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
    return Fail(kErrSignatureMismatch);
  std::string msg = SignedMessage(m);
  int ok = EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                            reinterpret_cast<const unsigned char*>(msg.data()), msg.size());
  // 1 is the only success; 0 means a mismatch and negative values an error, so a plain truth test
  // would let errors pass.
  if (ok != 1) return Fail(kErrSignatureMismatch);
  return Ok();
}

}  // namespace parlevo::updater
