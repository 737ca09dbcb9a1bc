/*
 * Tests the manifest code with keys made on the spot, so no key or signature is stored here. The
 * fixture signs one manifest through the same SignedMessage that verifyManifest uses, and a table
 * of cases then changes one value at a time and expects refusal. As a mistake in SignedMessage
 * would go unnoticed that way, its text is also compared with a literal. Plain tests cover the
 * JSON, base64 and key decoding.
 */
#include "updater/manifest.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>

#include "base/json.hpp"

namespace parlevo::updater {
namespace {

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

PKey NewKey() {
  EVP_PKEY* k = nullptr;
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                                  EVP_PKEY_CTX_free);
  EVP_PKEY_keygen_init(ctx.get());
  EVP_PKEY_keygen(ctx.get(), &k);
  return PKey(k, EVP_PKEY_free);
}

PublicKey PublicOf(EVP_PKEY* k) {
  PublicKey out{};
  // Holds the room in out before the call and the bytes written after it, 32 for Ed25519.
  size_t n = out.size();
  EVP_PKEY_get_raw_public_key(k, out.data(), &n);
  return out;
}

std::string SignRaw(EVP_PKEY* k, const std::string& msg) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // No digest is named because Ed25519 does its own hashing; the whole message goes in with one
  // call.
  EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, k);
  std::string sig(64, '\0');
  size_t n = sig.size();
  EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &n,
                 reinterpret_cast<const unsigned char*>(msg.data()), msg.size());
  return sig;
}

std::string Base64(const std::string& raw) {
  // EVP_EncodeBlock adds a NUL that its count leaves out: 64 bytes need 4 * 22 + 1 = 89, and n is
  // 88.
  std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(raw.data()),
                          static_cast<int>(raw.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

class ManifestTest : public ::testing::Test {
 protected:
  ManifestTest() : key_(NewKey()) {
    signed_ = {.Version = "1.0.33",
               .MsiURL = "https://releases.example.test/p.msi",
               .MsiSHA256 = std::string(64, 'a'),
               .MinVersion = ""};
    // Set last, since it covers the other four fields; a test that changes one of them makes it
    // stale.
    signed_.Signature = Base64(SignRaw(key_.get(), SignedMessage(signed_)));
  }
  PKey key_;
  updateManifest signed_;
};

TEST_F(ManifestTest, SignedMessageIsTheFourValuesJoinedByLineFeeds) {
  // MinVersion is empty, yet its separator stays, hence the line feed at the end.
  EXPECT_EQ(SignedMessage(signed_), "1.0.33\nhttps://releases.example.test/p.msi\n" + std::string(64, 'a') + "\n");
  updateManifest m = signed_;
  m.MinVersion = "1.0.1";
  EXPECT_EQ(SignedMessage(m).substr(SignedMessage(m).size() - 6), "\n1.0.1");
}

TEST_F(ManifestTest, AnyChangedSignedValueOrSignatureIsAMismatch) {
  // Without this, the refusals below would also pass if nothing verified at all.
  ASSERT_TRUE(verifyManifest(signed_, PublicOf(key_.get())));
  std::string sig = *DecodeBase64(signed_.Signature);
  std::string flipped = sig;
  // One bit changes and the length stays 64, so the case gets past the size check to the Ed25519
  // check itself.
  flipped[10] ^= 1;
  struct Case {
    const char* name;
    void (*change)(updateManifest&, const std::string& sig, const std::string& flipped);
  };
  static const Case kCases[] = {
      {"version", [](updateManifest& m, auto&, auto&) { m.Version = "1.0.34"; }},
      {"msi_url", [](updateManifest& m, auto&, auto&) { m.MsiURL += "x"; }},
      {"msi_sha256", [](updateManifest& m, auto&, auto&) { m.MsiSHA256[0] = 'b'; }},
      {"min_version", [](updateManifest& m, auto&, auto&) { m.MinVersion = "1.0.0"; }},
      {"signature", [](updateManifest& m, auto&, const std::string& f) { m.Signature = Base64(f); }},
      {"63-byte signature", [](updateManifest& m, const std::string& s, auto&) { m.Signature = Base64(s.substr(0, 63)); }},
      {"65-byte signature", [](updateManifest& m, const std::string& s, auto&) { m.Signature = Base64(s + "x"); }},
      {"not base64", [](updateManifest& m, auto&, auto&) { m.Signature = "!" + m.Signature.substr(1); }},
      {"missing", [](updateManifest& m, auto&, auto&) { m.Signature.clear(); }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    updateManifest m = signed_;
    c.change(m, sig, flipped);
    Status st = verifyManifest(m, PublicOf(key_.get()));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "manifest signature mismatch");
  }
  PKey other = NewKey();
  EXPECT_FALSE(verifyManifest(signed_, PublicOf(other.get())));
}

TEST_F(ManifestTest, UnsignedExtraKeysDoNotMatter) {
  json::Json doc = {{"version", signed_.Version}, {"msi_url", signed_.MsiURL}, {"msi_sha256", signed_.MsiSHA256},
                    {"min_version", ""},          {"signature", signed_.Signature}, {"notes", "first"}};
  // The signature is not renewed in the loop, so it must hold whatever notes says.
  for (const char* notes : {"first", "changed"}) {
    doc["notes"] = notes;
    Result<updateManifest> m = ParseManifest(doc.dump());
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_TRUE(verifyManifest(*m, PublicOf(key_.get())));
  }
}

TEST(ManifestParseTest, RefusesWhatIsNotAManifestObject) {
  for (const char* body : {"", "{", "[]", "\"x\"", R"({"version": 1})", "{\"version\":\"1\"}garbage"}) {
    SCOPED_TRACE(body);
    EXPECT_FALSE(ParseManifest(body));
  }
  // The parser accepts absent keys; such a manifest fails later, at the signature check.
  EXPECT_TRUE(ParseManifest("{}"));
}

TEST(Base64Test, DecodesStandardPaddedTextOnly) {
  EXPECT_EQ(*DecodeBase64(""), "");
  EXPECT_EQ(*DecodeBase64("YQ=="), "a");
  EXPECT_EQ(*DecodeBase64("YWI="), "ab");
  EXPECT_EQ(*DecodeBase64("YWJj"), "abc");
  // In turn: wrong length twice, padding too early, padding before the last group, two URL-safe
  // characters, a line feed, padding in front.
  for (const char* bad : {"YQ", "YQ=", "Y===", "YQ==YWJj", "YW-j", "YW_j", "YWJj\n", "=YWJ"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(DecodeBase64(bad));
  }
  EXPECT_EQ(DecodeBase64("YW*j").error().message(), "illegal base64 data at input byte 2");
}

TEST(PublicKeyTest, MustBeBase64OfExactly32Bytes) {
  // 31, 32 and 33 bytes all encode to 44 characters, so only the decoded size tells them apart.
  EXPECT_TRUE(DecodePublicKey(Base64(std::string(32, 'k'))));
  EXPECT_FALSE(DecodePublicKey(Base64(std::string(31, 'k'))));
  EXPECT_FALSE(DecodePublicKey(Base64(std::string(33, 'k'))));
  EXPECT_FALSE(DecodePublicKey("not a key"));
}

}  // namespace
}  // namespace parlevo::updater
