// One process: the simulated WhatsApp, the linked-device session and the outbox's sender.
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "base/random.hpp"
#include "outbox/item.hpp"
#include "platform/testing/host.hpp"
#include "whatsapp/device_client.hpp"
#include "whatsapp/fake_library_for_test.hpp"
#include "whatsapp/sender.hpp"
#include "whatsapp/simulated_library.hpp"

namespace parlevo::whatsapp {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::InstantTimer;
using testing::ManualTimer;
using testing::MemoryVerdicts;
namespace fs = std::filesystem;

// Gives the digest as lower-case hex, two digits per byte, so 32 bytes become 64 characters. The
// test hashes the page contents itself and compares the result with the hash in the sent log.
std::string sha256Hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  std::string out;
  // Two hex digits plus the terminator that snprintf writes.
  char buf[3];
  for (unsigned int i = 0; i < len; ++i) {
    std::snprintf(buf, sizeof buf, "%02x", md[i]);
    out += buf;
  }
  return out;
}

// Reads one JSON value per line. A line that does not parse fails the test but is dropped, which
// shifts later indexes, and a file that cannot be opened gives an empty vector. Callers therefore
// assert the size before they index.
std::vector<json::Json> readLines(const std::string& path) {
  std::vector<json::Json> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    auto v = json::Parse(line);
    EXPECT_TRUE(v.has_value()) << line;
    if (v) out.push_back(*v);
  }
  return out;
}

class SimDeliveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random suffix keeps runs apart, since the simulator's data, the session and the
    // documents all live under this directory.
    data_ = fs::path(::testing::TempDir()) / ("wa-sim-" + *random::CryptoHex(6));
    fs::create_directories(data_ / "docs");
  }
  void TearDown() override { fs::remove_all(data_); }

  // Binary mode keeps the bytes unchanged, so sizes and hashes match the string. The temporary
  // stream closes at the end of its statement, so the file is complete before its path is
  // returned. The parent directory must already exist.
  std::string Write(const std::string& rel, const std::string& content) {
    std::ofstream(data_ / rel, std::ios::binary) << content;
    return (data_ / rel).string();
  }

  fs::path data_;
};

TEST_F(SimDeliveryTest, TextAndVoucherPagesArriveExactlyAsSent) {
  // With a zero pairing delay, the test reaches the connected state without firing any timer.
  auto lib = SimulatedLibrary::Create({.DataDir = data_.string(), .PairAfter = 0s, .NotOnWhatsApp = {"919822222222"}});
  auto made = NewDeviceClient((data_ / "session").string(), Logger(), lib,
                              {.timer = std::make_shared<ManualTimer>(), .sleeper = std::make_shared<InstantTimer>()});
  ASSERT_TRUE(made.has_value()) << made.error().message();
  // Shared ownership lets the sender and the test use the same client; the test needs it again
  // later for the revoke.
  std::shared_ptr<DeviceClient> dc(std::move(*made));
  ASSERT_TRUE(dc->Start(Context()).has_value());
  ASSERT_TRUE(Eventually([&] { return dc->Connected(); })) << "the simulated phone never paired";
  EXPECT_EQ(dc->State(), kStateConnected);
  EXPECT_EQ(dc->PhoneNumber(), lib->Options().Phone);

  const std::string page1 = "%PDF-1.4 page one";
  const std::string page2 = "%PDF-1.4 page two, a little longer";
  // Only the page files are written. The voucher item below names INV-7.pdf, which does not exist,
  // so the send has to find "INV-7 Pg 1.pdf" and "INV-7 Pg 2.pdf" from that path.
  Write("docs/INV-7 Pg 1.pdf", page1);
  Write("docs/INV-7 Pg 2.pdf", page2);

  MemoryVerdicts verdicts;
  Sender sender(dc, Logger(), &verdicts);
  outbox::Item text{.Recipient = "919811111111", .Kind = "text", .Text = "Namaste, payment received"};
  outbox::Item voucher{.Recipient = "919811111111",
                       .Kind = "file_with_text",
                       .Text = "Invoice INV-7",
                       .FilePath = (data_ / "docs" / "INV-7.pdf").string()};
  outbox::Item stranger{.Recipient = "919822222222", .Kind = "text", .Text = "hello?"};
  // The order of sends fixes the order of log lines checked below: text first, then the two pages.
  ASSERT_TRUE(sender.Send(Context(), text).has_value());
  ASSERT_TRUE(sender.Send(Context(), voucher).has_value());
  auto refused = sender.Send(Context(), stranger);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "outbox: permanent failure: 919822222222 is not registered on WhatsApp");

  // Send records the message IDs in the item passed to it, one per message, so a two-page voucher
  // gets two.
  ASSERT_EQ(text.MessageIDs.size(), 1u);
  ASSERT_EQ(voucher.MessageIDs.size(), 2u);
  const auto lines = readLines(lib->SentLogPath());
  // One text plus two pages makes three; the refused recipient leaves no line.
  ASSERT_EQ(lines.size(), 3u);

  EXPECT_EQ(lines[0]["kind"], "text");
  EXPECT_EQ(lines[0]["to"], "919811111111@s.whatsapp.net");
  EXPECT_EQ(lines[0]["text"], "Namaste, payment received");
  EXPECT_EQ(lines[0]["id"], text.MessageIDs[0]);

  const std::string pages[] = {page1, page2};
  const std::string names[] = {"INV-7 Pg 1.pdf", "INV-7 Pg 2.pdf"};
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(names[i]);
    const auto& l = lines[i + 1];
    EXPECT_EQ(l["kind"], "document");
    EXPECT_EQ(l["to"], "919811111111@s.whatsapp.net");
    // The voucher's text goes out once, as the caption of the first page.
    EXPECT_EQ(l["caption"], i == 0 ? "Invoice INV-7" : "");
    EXPECT_EQ(l["file_name"], names[i]);
    EXPECT_EQ(l["mime_type"], "application/pdf");
    // The pages are 17 and 34 bytes long, so swapped contents would fail here as well as on the
    // hash.
    EXPECT_EQ(l["size"], pages[i].size());
    EXPECT_EQ(l["sha256"], sha256Hex(pages[i]));
    EXPECT_EQ(l["id"], voucher.MessageIDs[i]);
  }

  ASSERT_TRUE(dc->RevokeMessage(Context(), "919811111111", voucher.MessageIDs[1]).has_value());
  // A revoke is appended as a fourth line; the three earlier entries stay.
  const auto after = readLines(lib->SentLogPath());
  ASSERT_EQ(after.size(), 4u);
  EXPECT_EQ(after[3]["kind"], "revoke");
  EXPECT_EQ(after[3]["id"], voucher.MessageIDs[1]);
  ASSERT_TRUE(dc->Close().has_value());
}

TEST_F(SimDeliveryTest, PairingFollowsItsTimerAndSurvivesARestart) {
  // Only the simulator gets this timer, so the waits it records are not mixed with the client's
  // own.
  auto pair_timer = std::make_shared<ManualTimer>();
  auto lib = SimulatedLibrary::Create(
      {.DataDir = data_.string(), .PairAfter = 5s, .CodeEvery = 2s, .timer = pair_timer});
  const std::string session = (data_ / "session").string();
  auto opts = DeviceClientOptions{.timer = std::make_shared<ManualTimer>(), .sleeper = std::make_shared<InstantTimer>()};
  {
    auto dc = NewDeviceClient(session, Logger(), lib, opts);
    ASSERT_TRUE(dc.has_value());
    ASSERT_TRUE((*dc)->Start(Context()).has_value());
    EXPECT_EQ((*dc)->State(), kStateAwaitingQR);
    std::string last;
    for (uint64_t i = 1; i <= 3; ++i) {
      // The i-th wait must be pending before Fire is called, and the code must differ from the
      // last one, or the loop could read a stale code and get out of step with the simulator.
      ASSERT_TRUE(pair_timer->AwaitWaits(i));
      ASSERT_TRUE(Eventually([&] { return !(*dc)->QR().empty() && (*dc)->QR() != last; })) << "code " << i;
      last = (*dc)->QR();
      EXPECT_EQ((*dc)->State(), kStateAwaitingQR);
      pair_timer->Fire();
    }
    // Each wait is the shorter of the code interval and the time left before pairing: 5s leaves
    // 2s, then 3s leaves 2s, then the last 1s ends in pairing instead of a new code.
    EXPECT_EQ(pair_timer->Requested(), (std::vector<Duration>{2s, 2s, 1s}));
    ASSERT_TRUE(Eventually([&] { return (*dc)->Connected(); }));
    // The code is cleared by the events that follow the login, on their own thread.
    EXPECT_TRUE(Eventually([&] { return (*dc)->QR().empty(); }));
    EXPECT_EQ((*dc)->State(), kStateConnected);
    // The first client is closed and destroyed before another opens the same session path.
    ASSERT_TRUE((*dc)->Close().has_value());
  }
  auto dc = NewDeviceClient(session, Logger(), lib, opts);
  ASSERT_TRUE(dc.has_value());
  ASSERT_TRUE((*dc)->Start(Context()).has_value());
  // Nothing fires the pairing timer here, so the connection must come from the stored session.
  ASSERT_TRUE(Eventually([&] { return (*dc)->Connected(); })) << "a paired device connects without a code";
  EXPECT_EQ((*dc)->PhoneNumber(), lib->Options().Phone);

  // The callback may write the advice on another thread while the test polls it, so both sides
  // take this lock.
  std::mutex mu;
  std::string advice;
  (*dc)->OnTemporaryBan([&](const std::string& a, TimePoint) {
    std::lock_guard lock(mu);
    advice = a;
  });
  lib->TemporaryBan(104, 0s);
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return advice.starts_with("WhatsApp: the same message text was sent too many times.");
  }));
  lib->LogOutFromPhone(401);
  ASSERT_TRUE(Eventually([&] { return (*dc)->State() == kStateLoggedOut; }));
  // Logging out also clears the number that the restarted client reported above.
  EXPECT_EQ((*dc)->PhoneNumber(), "");
  // The unlinked device's keys are gone, as with the real bridge: Reconnect pairs afresh.
  ASSERT_TRUE((*dc)->Reconnect(Context()).has_value());
  // The state is checked without polling, so Reconnect must have set it before returning; the code
  // itself may arrive later and is polled for.
  EXPECT_EQ((*dc)->State(), kStateAwaitingQR);
  ASSERT_TRUE(Eventually([&] { return !(*dc)->QR().empty(); })) << "a new code to scan";
}

TEST(SimulatorOptionsTest, ReadFromTheEnvironment) {
  using platform::testing::SetEnv;
  SetEnv("PARLEVO_SIM_PAIR_SECONDS", "7");
  // Splitting at commas gives four pieces. Spaces and the plus sign are stripped, so "+91 98222
  // 22222" becomes 919822222222, and the two empty pieces are dropped.
  SetEnv("PARLEVO_SIM_NOT_ON_WHATSAPP", " +91 98222 22222, 919833333333,,");
  auto opt = SimulatorOptionsFromEnv("/data");
  EXPECT_EQ(opt.DataDir, "/data");
  EXPECT_EQ(opt.PairAfter, 7s);
  EXPECT_EQ(opt.NotOnWhatsApp, (std::set<std::string>{"919822222222", "919833333333"}));
  // A value that is not a number yields 5s; the 7s read earlier does not carry over.
  SetEnv("PARLEVO_SIM_PAIR_SECONDS", "soon");
  SetEnv("PARLEVO_SIM_NOT_ON_WHATSAPP", std::nullopt);
  opt = SimulatorOptionsFromEnv("/data");
  EXPECT_EQ(opt.PairAfter, 5s);
  EXPECT_TRUE(opt.NotOnWhatsApp.empty());
  // The environment belongs to the whole process, so the variable is unset to keep it from
  // reaching later tests.
  SetEnv("PARLEVO_SIM_PAIR_SECONDS", std::nullopt);
}

}  // namespace
}  // namespace parlevo::whatsapp
