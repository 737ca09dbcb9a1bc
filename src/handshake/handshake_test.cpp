/*
 * Exercises the handshake functions against a registry that the fixture's TempEnv member provides.
 * Tests publish values through the public functions or plant raw ones through Key(), then compare
 * what Load and LoadOrCreateSecret return with the text left in the registry. Generator() supplies
 * chosen secrets or errors and counts its calls in generated_, which shows whether a stored secret
 * was reused. The last test breaks the registry to look at the error prefixes.
 */
#include "handshake/handshake.hpp"

#include <gtest/gtest.h>

#include "platform/registry.hpp"
#include "platform/testing/temp_env.hpp"

namespace parlevo::handshake {
namespace {

using platform::Access;
using platform::Hive;
using platform::RegistryKey;
using platform::View;

// The byte has its high bit set, so the "a5" text expected later also proves that encoding treats
// bytes as unsigned.
const std::string kSecretA(32, '\xA5');
// Byte i is i * 7, from 0 up to 31 * 7 = 217 (d9), so no two bytes are equal and swapped or lost
// ones show. The leading zero byte also proves that the secret is handled by length and not as a C
// string.
const std::string kSecretB = [] {
  std::string s;
  for (int i = 0; i < 32; ++i) s.push_back(static_cast<char>(i * 7));
  return s;
}();

class HandshakeTest : public ::testing::Test {
 protected:
  // A generator that counts its calls and returns what the test chose.
  std::function<Result<std::string>()> Generator(Result<std::string> out) {
    // The result is captured by copy, so the generator may be called more than once; this is
    // captured for the counter, so the generator must not outlive the fixture.
    return [this, out] {
      ++generated_;
      return out;
    };
  }
  // Opens the key by its literal path instead of kKeyPath, so a changed constant makes the tests
  // fail. It also creates the key when absent, which matters to tests that need it missing.
  RegistryKey Key() {
    auto k = RegistryKey::Create(Hive::kLocalMachine, "SOFTWARE\\Parlevox", Access::kReadWrite, View::k64);
    EXPECT_TRUE(k) << k.error().message();
    return std::move(*k);
  }

  platform::testing::TempEnv env_;
  int generated_ = 0;
};

TEST_F(HandshakeTest, PublishedValuesLoadBack) {
  ASSERT_TRUE(PublishPort(51234));
  ASSERT_TRUE(PublishVersion("1.0.32"));
  auto secret = LoadOrCreateSecret(Generator(kSecretB));
  ASSERT_TRUE(secret) << secret.error().message();
  EXPECT_EQ(*secret, kSecretB);
  // Stored as 64 lower-case hex digits.
  EXPECT_EQ(*Key().GetString("Secret"), "000f25ee0c3e60b21cadccc78d534f88a1cdacb30eedc12fa71bfaa7fa179626");

  auto r = Load();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Port, 51234u);
  EXPECT_EQ(r->Secret, kSecretB);
  EXPECT_EQ(r->Version, "1.0.32");

  // A valid secret is kept: the generator is not asked again.
  auto again = LoadOrCreateSecret(Generator(kSecretA));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, kSecretB);
  // The count is still 1 from the first call, although the second call was given a different
  // generator.
  EXPECT_EQ(generated_, 1);

  // The port is rewritten at each start; a QWORD port reads too; the version may be absent.
  ASSERT_TRUE(Key().SetQword("Port", 40000));
  ASSERT_TRUE(Key().DeleteValue("Version"));
  // Load reads the registry afresh each time, so it sees the values changed behind its back.
  r = Load();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Port, 40000u);
  EXPECT_EQ(r->Version, "");
}

TEST_F(HandshakeTest, LoadReportsWhatIsMissingOrMalformed) {
  struct Case {
    const char* name;
    std::function<void(RegistryKey&)> setup;
    const char* want;
  };
  const Case cases[] = {
      {"no key", nullptr, "handshake: service has not published port/secret"},
      {"port absent", [](RegistryKey& k) { (void)k.SetString("Secret", std::string(64, 'a')); },
       "handshake: service has not published port/secret"},
      {"port of the wrong type",
       [](RegistryKey& k) {
         (void)k.SetString("Port", "5000");
         (void)k.SetString("Secret", std::string(64, 'a'));
       },
       "handshake: service has not published port/secret"},
      {"secret absent", [](RegistryKey& k) { (void)k.SetDword("Port", 5000); },
       "handshake: service has not published port/secret"},
      {"secret empty",
       [](RegistryKey& k) {
         (void)k.SetDword("Port", 5000);
         (void)k.SetString("Secret", "");
       },
       "handshake: service has not published port/secret"},
      {"secret of 62 digits",
       [](RegistryKey& k) {
         (void)k.SetDword("Port", 5000);
         (void)k.SetString("Secret", std::string(62, 'a'));
       },
       "handshake: secret malformed"},
      {"secret not hex",
       [](RegistryKey& k) {
         (void)k.SetDword("Port", 5000);
         (void)k.SetString("Secret", std::string(63, 'a') + "g");
       },
       "handshake: secret malformed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)platform::DeleteRegistryKey(Hive::kLocalMachine, "SOFTWARE\\Parlevox");
    // The "no key" case has no setup and must skip Key(), which would create the key just deleted.
    if (c.setup) {
      RegistryKey k = Key();
      c.setup(k);
    }
    auto r = Load();
    ASSERT_FALSE(r);
    // The messages are compared in full because they separate "not published" from "malformed",
    // which callers tell apart.
    EXPECT_EQ(r.error().message(), c.want);
  }
}

TEST_F(HandshakeTest, InvalidStoredSecretIsReplaced) {
  ASSERT_TRUE(PublishPort(5000));
  // The first decodes to 31 bytes, the second has the right length but no hex digits, and the
  // third is empty. Each fails a different test in StoredSecret or DecodeHex.
  const std::string bad[] = {std::string(62, 'a'), std::string(64, 'z'), ""};
  for (const std::string& stored : bad) {
    SCOPED_TRACE(stored);
    ASSERT_TRUE(Key().SetString("Secret", stored));
    auto s = LoadOrCreateSecret(Generator(kSecretA));
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(*s, kSecretA);
    std::string want_hex;
    for (int i = 0; i < 32; ++i) want_hex += "a5";
    EXPECT_EQ(*Key().GetString("Secret"), want_hex);
    // Load must accept what the replacement wrote; it can, since the port was published at the top
    // of the test.
    EXPECT_EQ(Load()->Secret, kSecretA);
  }
  // A secret stored with the wrong type is replaced too.
  ASSERT_TRUE(Key().SetDword("Secret", 1));
  // Each call to Generator resets nothing; the new secret comes back because a DWORD cannot be
  // read as text.
  EXPECT_EQ(LoadOrCreateSecret(Generator(kSecretB)), kSecretB);
  // Upper-case digits are still the same bytes.
  ASSERT_TRUE(Key().SetString("Secret", std::string(64, 'A')));
  // Getting AA bytes and not kSecretB shows that the stored secret won over the generator.
  EXPECT_EQ(LoadOrCreateSecret(Generator(kSecretB)), std::string(32, '\xAA'));
}

TEST_F(HandshakeTest, GeneratorFailuresAreReportedAndStoreNothing) {
  auto short_secret = LoadOrCreateSecret(Generator(std::string(31, 'x')));
  ASSERT_FALSE(short_secret);
  // 31 bytes is one short of kSecretSize, the nearest length that must be refused.
  EXPECT_EQ(short_secret.error().message(), "handshake: secret must be 32 bytes, got 31");

  static constexpr Sentinel kRandFailed{"loopback: generate secret: entropy unavailable"};
  auto failed = LoadOrCreateSecret(Generator(Fail(Error(kRandFailed))));
  ASSERT_FALSE(failed);
  // Checks the identity of the error as well as its text, so callers can still match the
  // generator's sentinel.
  EXPECT_TRUE(Is(failed.error(), kRandFailed));
  EXPECT_EQ(failed.error().message(), kRandFailed.text);  // unchanged

  // Key() opens the key with write access and would create it, so a failed read here means that
  // the value itself was never stored.
  EXPECT_FALSE(Key().GetString("Secret"));
}

TEST_F(HandshakeTest, WriteFailuresCarryTheirPrefix) {
  // A registry where no key can be written: every write fails, and each says where.
  env_.BreakRegistry();
  Status port = PublishPort(5000);
  ASSERT_FALSE(port);
  // rfind with position 0 can match only at the start, so a result of 0 means that the message
  // begins with the prefix.
  EXPECT_EQ(port.error().message().rfind("handshake: open key: ", 0), 0u) << port.error().message();
  auto secret = LoadOrCreateSecret(Generator(kSecretA));
  ASSERT_FALSE(secret);
  EXPECT_EQ(secret.error().message().rfind("handshake: open key: ", 0), 0u) << secret.error().message();
  Status version = PublishVersion("1.0.32");
  ASSERT_FALSE(version);
  // PublishVersion passes on the registry error as it is, so here the prefix must not be at the
  // start.
  EXPECT_NE(version.error().message().rfind("handshake: ", 0), 0u) << "returned unwrapped";
}

}  // namespace
}  // namespace parlevo::handshake
