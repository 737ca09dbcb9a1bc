/*
 * Pins the request signature to fixed expected values, some written inline and some read from a
 * JSON table linked in as bytes. Signing hashes the body, joins five fields with newlines and keys
 * an HMAC over the result, so a change in field order, separator or hex case breaks the vectors.
 * The canonical text has its own test, which helps tell a formatting change from a keying one.
 */
#include "loopback/sign.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

namespace parlevo::embedded {
extern const unsigned char signature_vectors[];
extern const size_t signature_vectors_size;
}  // namespace parlevo::embedded

namespace parlevo::loopback {
namespace {

// Bytes 0 to 31: the leading zero byte would cut the key to nothing if it were ever handled as a C
// string.
std::string TestSecret() {
  std::string s;
  for (int i = 0; i < 32; ++i) s.push_back(static_cast<char>(i));
  return s;
}

// Vectors computed independently with another HMAC implementation.
TEST(SignTest, MatchesIndependentVectors) {
  const TimePoint ts = FromUnixSeconds(1700000000);
  EXPECT_EQ(Sign(TestSecret(), "POST", "/api/send-message", "0123456789abcdef", ts, R"({"a":1})"),
            "7f18b6a3932c094ee519fe618fc406c88e21b232dcb6f778defc048f3b7953be");
  EXPECT_EQ(Sign(TestSecret(), "GET", "/api/health", "n1", ts, ""),
            "9791f09320d6b0efe70dc0482daa5b2edc1a9c0c932284858b6e9c4edccb45d1");
  // Switching secrets on one thread and back gives the same result.
  EXPECT_NE(Sign("other", "GET", "/api/health", "n1", ts, ""), Sign(TestSecret(), "GET", "/api/health", "n1", ts, ""));
  // Sub-second parts of the time do not count.
  EXPECT_EQ(Sign(TestSecret(), "GET", "/api/health", "n1", ts + std::chrono::milliseconds(999), ""),
            "9791f09320d6b0efe70dc0482daa5b2edc1a9c0c932284858b6e9c4edccb45d1");
}

// The table shared with the Tally connector's C# signer (tests/vectors/signatures.json): both
// implementations must give the same signature for the same request.
TEST(SignTest, MatchesSharedVectors) {
  const auto doc = nlohmann::json::parse(std::string_view(
      reinterpret_cast<const char*>(embedded::signature_vectors), embedded::signature_vectors_size));
  // An empty table would otherwise pass with nothing compared.
  ASSERT_GE(doc.at("vectors").size(), 1u);
  for (const auto& v : doc.at("vectors")) {
    auto secret = HexDecode(v.at("secret_hex").get<std::string>());
    ASSERT_TRUE(secret) << v.at("name");
    EXPECT_EQ(Sign(*secret, v.at("method").get<std::string>(), v.at("path").get<std::string>(),
                   v.at("nonce").get<std::string>(), FromUnixSeconds(v.at("timestamp").get<int64_t>()),
                   v.at("body").get<std::string>()),
              v.at("signature").get<std::string>())
        << v.at("name");
  }
}

TEST(SignTest, CanonicalStringHasFiveLinesAndNoTrailingNewline) {
  // An empty body still contributes a fifth line, the SHA-256 of zero bytes.
  EXPECT_EQ(CanonicalString("GET", "/api/queue/list", 42, "abc", ""),
            "GET\n/api/queue/list\n42\nabc\n"
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(SignTest, GenerateSecretGivesDistinct32ByteValues) {
  auto a = GenerateSecret();
  auto b = GenerateSecret();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
}

TEST(SignTest, HexRoundTripAndErrors) {
  // The explicit length 3 keeps the leading zero byte, where a plain literal would end.
  EXPECT_EQ(HexEncode(std::string("\x00\xff\x10", 3)), "00ff10");
  EXPECT_EQ(HexDecode("00FF10").value(), std::string("\x00\xff\x10", 3));
  // Three digits fail the length check; "zz" passes it and fails on the digit lookup.
  EXPECT_FALSE(HexDecode("abc"));
  EXPECT_FALSE(HexDecode("zz"));
}

}  // namespace
}  // namespace parlevo::loopback
