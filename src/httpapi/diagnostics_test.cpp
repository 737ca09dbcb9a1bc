/*
 * Runs the self-test checks against local sockets and hand-made inputs, so no test needs a real
 * Tally or WhatsApp. FakeTally serves as the answering end for both the TCP and the HTTP probe,
 * and ClosedPort as the refusing end. The session and queue checks take plain structs and need no
 * server. The last test runs the whole sequence and fixes its order, which the indexes used there
 * rely on.
 */
#include "httpapi/diagnostics.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <thread>

#include "platform/testing/closed_port.hpp"
#include "platform/testing/host.hpp"

namespace parlevo::httpapi {
namespace {

using platform::testing::ClosedPort;

// A stand-in for Tally's XML server that answers every request with 404 and a body.
class FakeTally {
 public:
  // Binds before the thread starts, so Address() has its port as soon as the constructor returns.
  // The system picks a free port, which lets several tests run side by side.
  FakeTally() {
    srv_.Get("/", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      // A body of 1 MiB gives the check something sizeable to leave unread once it has the
      // headers.
      res.set_content(std::string(1 << 20, 'x'), "text/plain");
    });
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
  }
  ~FakeTally() {
    // stop() makes listen_after_bind return, and only then can join finish. Without the join,
    // destroying a running std::thread would end the process.
    srv_.stop();
    thread_.join();
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server srv_;
  int port_ = 0;
  std::thread thread_;
};

TEST(SelfTestTest, ProbesPassOnAnswerAndFailOnRefusal) {
  FakeTally tally;  // its listening socket serves the TCP dial too
  ClosedPort closed;
  Context ctx;
  EXPECT_TRUE(CheckInternet(ctx, tally.Address()).pass);
  diagCheck off = CheckInternet(ctx, closed.Address());
  EXPECT_FALSE(off.pass);
  EXPECT_EQ(off.message, "Internet connection nahi hai. Apna WiFi ya data check karein.");
  // The probe answering does not make it healthy while the session cannot reach WhatsApp.
  SessionView cut{.present = true, .detail = "cannot reach WhatsApp: no internet connection? Last attempt 10:00:00, next 10:00:02."};
  diagCheck blocked = InternetAgreesWithSession(CheckInternet(ctx, tally.Address()), cut);
  EXPECT_FALSE(blocked.pass);
  EXPECT_NE(blocked.message.find("no internet connection?"), std::string::npos) << blocked.message;
  // The probe had already failed, so its own message stays and the session's detail is not mixed
  // in.
  EXPECT_EQ(InternetAgreesWithSession(off, cut).message, off.message);
  // Not connected alone does not overturn the probe; the detail must start with the expected
  // words, and here it is empty.
  EXPECT_TRUE(InternetAgreesWithSession(CheckInternet(ctx, tally.Address()), SessionView{.present = true}).pass);

  diagCheck t = CheckTally(ctx, tally.Address());
  EXPECT_TRUE(t.pass) << "a 404 still means Tally is answering";
  EXPECT_EQ(t.message, "TallyPrime se connection theek hai.");
  diagCheck down = CheckTally(ctx, closed.Address());
  EXPECT_FALSE(down.pass);
  EXPECT_EQ(down.message,
            "TallyPrime chal nahi raha ya port 9000 band hai. TallyPrime kholein aur dubara try karein.");
  // With no colon the address cannot be split, so this fails before any connection is tried.
  EXPECT_FALSE(CheckTally(ctx, "no-port").pass);
}

TEST(SelfTestTest, InternetProbeAddressFollowsEnvironment) {
  platform::testing::SetEnv("PARLEVO_INTERNET_PROBE", "127.0.0.1:9");
  EXPECT_EQ(InternetProbeAddress(), "127.0.0.1:9");
  // The variable belongs to the whole process, so it is removed again before other tests run.
  platform::testing::SetEnv("PARLEVO_INTERNET_PROBE", std::nullopt);
  // Tests only for inequality because the build may define its own default address.
  EXPECT_NE(InternetProbeAddress(), "127.0.0.1:9");
}

TEST(SelfTestTest, SessionChecks) {
  struct Case {
    const char* name;
    SessionView s;
    bool conn_pass;
    bool qr_pass;
    const char* qr_message;
  } cases[] = {
      {"no session", {}, false, false, "WhatsApp client initialise nahi hua. Service restart karein."},
      {"connected", {.present = true, .connected = true, .lifecycle = true}, true, true,
       "WhatsApp already connected hai. QR check skipped."},
      {"no lifecycle", {.present = true}, false, true,
       "Test environment main LifecycleClient support nahi hai. QR check skipped."},
      {"awaiting scan", {.present = true, .lifecycle = true, .qr = "2@abc"}, false, true,
       "QR code sahi se generate aur render ho raha hai."},
      {"no code yet", {.present = true, .lifecycle = true}, false, false,
       "QR code generate nahi hua. Dashboard refresh karein ya WhatsApp reconnect karein."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The two checks differ on purpose: a session awaiting its scan is not connected, yet its QR
    // check passes.
    EXPECT_EQ(CheckWhatsAppConnection(c.s).pass, c.conn_pass);
    diagCheck qr = CheckWhatsAppQR(c.s);
    EXPECT_EQ(qr.name, "WhatsApp QR Code");
    EXPECT_EQ(qr.pass, c.qr_pass);
    EXPECT_EQ(qr.message, c.qr_message);
  }
  EXPECT_EQ(CheckWhatsAppConnection({.present = true}).message,
            "WhatsApp se connection nahi hai. Dashboard mein QR code scan karein ya Reconnect button dabayein.");
}

TEST(SelfTestTest, QueueCheck) {
  // 20 is the highest count that passes, and the message lists all three counts.
  diagCheck ok = CheckMessageQueue(QueueCounts{.pending = 20, .sent = 7, .dead = 1});
  EXPECT_TRUE(ok.pass);
  EXPECT_EQ(ok.message, "Queue theek hai — 20 pending, 7 sent, 1 failed.");
  // One more than the limit fails, and the message then names only the pending count.
  diagCheck busy = CheckMessageQueue(QueueCounts{.pending = 21});
  EXPECT_FALSE(busy.pass);
  EXPECT_EQ(busy.message, "21 messages pending hain. Sab dheere-dheere send honge.");
  // The error text must reach the user unchanged after the fixed words.
  diagCheck broken = CheckMessageQueue(Fail("disk I/O error"));
  EXPECT_FALSE(broken.pass);
  EXPECT_EQ(broken.message, "Queue status check nahi ho paya: disk I/O error");
}

TEST(SelfTestTest, RunsSevenChecksInOrder) {
  FakeTally tally;
  // Each input is healthy except the queue, whose 21 pending is one above the limit.
  SelfTestInputs in{
      .internet_probe = tally.Address(),
      .tally_address = tally.Address(),
      .session = {.present = true, .connected = true, .lifecycle = true},
      .queue_counts = [] { return Result<QueueCounts>(QueueCounts{.pending = 21}); },
      .class_key_opens = [] { return true; },
  };
  auto checks = RunSelfTest(Context(), in);
  std::vector<std::string> names;
  for (const auto& c : checks) names.push_back(c.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Internet Connection", "Backend Service", "WhatsApp Connection",
                                             "WhatsApp QR Code", "Message Queue", "COM DLL Registration",
                                             "Tally Connection"}));
  // Exactly one check may fail, which also shows that the failure in the middle does not stop the
  // later checks.
  for (const auto& c : checks) EXPECT_EQ(c.pass, c.name != "Message Queue") << c.name;
  EXPECT_EQ(checks[5].message, "COM DLL sahi se registered hai.");
  // The same inputs run again with one callback changed, so a new message at index 5 can come only
  // from that callback.
  in.class_key_opens = [] { return false; };
  EXPECT_EQ(RunSelfTest(Context(), in)[5].message, "Parlevox COM DLL register nahi hai. Setup dubara run karein.");
  // The text is compared as a whole, so the order of the JSON fields is fixed along with their
  // values.
  EXPECT_EQ(DiagCheckJSON(checks[1]).dump(), R"({"name":"Backend Service","pass":true,"message":"Parlevox service chal raha hai."})");
}

}  // namespace
}  // namespace parlevo::httpapi
