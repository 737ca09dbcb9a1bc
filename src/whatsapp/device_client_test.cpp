/*
 * Runs the linked-device session against a fake WhatsApp library, checking its state, user-facing
 * detail, log lines and dial counts through pairing, bans, lost connections, resets and restarts.
 * A test first shapes the fake's world, then builds the client and starts it. From there it drives
 * the session by emitting library events, pushing pairing events into a stream or firing a manual
 * timer. The supervisor runs on its own task, so tests wait for its next timer request before they
 * look at what a pass did. Results of other background tasks are polled for until they show up.
 */
#include "whatsapp/device_client.hpp"

#include <algorithm>
#include <atomic>
#include <thread>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/random.hpp"
#include "whatsapp/fake_library_for_test.hpp"

namespace parlevo::whatsapp {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::FakeDevice;
using testing::FakeLibrary;
using testing::FakeWorld;
using testing::ManualTimer;
namespace fs = std::filesystem;

// Holds what outlives a single client: the session path, the log sink, the fake library with its
// world, the timer and the clock value. Nothing is built in SetUp, because many tests must store a
// device, break the network or set a fault before the client opens its store.
class DeviceClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random suffix gives each test its own directory, so files left by one run or written by
    // a parallel one can't be picked up as a stored session.
    root_ = fs::path(::testing::TempDir()) / ("wa-dc-" + *random::CryptoHex(6));
    session_ = (root_ / "session").string();
  }
  void TearDown() override {
    // Close waits for the session's tasks, so it comes before the directory is removed under them.
    // A test that never built a client, or has already reset it, leaves dc_ null and skips this.
    if (dc_) (void)dc_->Close();
    dc_.reset();
    fs::remove_all(root_);
  }

  // Makes the world hold a paired device, so the client starts as linked instead of asking for a
  // scan. It has to run before Make, since the client object for the stored device is built during
  // construction.
  void StorePairedDevice(std::string phone = "919876543210") {
    auto dev = std::make_shared<FakeDevice>();
    dev->Pair(std::move(phone));
    lib_->world->stored = dev;
  }

  // Builds the client from the current lib_, timer_ and session_, so a test that swaps one of
  // these must do so before calling it. The supervisor's waits and the typing pauses share one
  // manual timer, which means no test sleeps for real. The clock reads now_ through this fixture,
  // so moving now_ moves the client's time at once.
  DeviceClient& Make() {
    auto dc = NewDeviceClient(session_, Logger(sink_, LogLevel::kDebug), lib_,
                              {.clock = [this] { return now_; }, .timer = timer_, .sleeper = timer_});
    EXPECT_TRUE(dc.has_value()) << dc.error().message();
    dc_ = std::move(*dc);
    return *dc_;
  }

  fs::path root_;
  std::string session_;
  std::shared_ptr<MemorySink> sink_ = std::make_shared<MemorySink>();
  std::shared_ptr<FakeLibrary> lib_ = std::make_shared<FakeLibrary>();
  // A supervisor wait ends when the test calls Fire, which makes each pass a deliberate step. The
  // usual pattern is AwaitWaits(n) to know that the supervisor is parked, then Fire, then
  // AwaitWaits(n + 1) to know that the pass is over.
  std::shared_ptr<ManualTimer> timer_ = std::make_shared<ManualTimer>();
  // A fixed start makes ban expiries and clock texts exact to compare. Tests move it only while
  // the supervisor is parked in a wait, because the supervisor's task reads it too.
  TimePoint now_ = FromUnixSeconds(1'800'000'000);
  // Declared last, so it is destroyed first, while the clock value, timer and library it refers to
  // still exist.
  std::unique_ptr<DeviceClient> dc_;
};

TEST_F(DeviceClientTest, ConstructionErrorsCarryTheirPrefixes) {
  {
    // An empty directory comes back as an error result, and the message has to match in full,
    // prefix included.
    auto dc = NewDeviceClient("", Logger(), lib_);
    ASSERT_FALSE(dc.has_value());
    EXPECT_EQ(dc.error().message(), "whatsapp: SessionDir required");
  }
}

// The service creates its session with the store opened in the background: Start returns while
// the library is still getting ready (the API answers meanwhile, showing "connecting"), the
// session comes up once it is ready, and a stop during the wait neither hangs nor opens it late.
TEST_F(DeviceClientTest, OpensInTheBackgroundWithoutHoldingStart) {
  for (bool stop_first : {false, true}) {
    SCOPED_TRACE(stop_first ? "stopped while opening" : "opened");
    // A new library and timer for each round bring the client and open counts back to zero, so the
    // exact counts below hold for both rounds.
    lib_ = std::make_shared<FakeLibrary>();
    timer_ = std::make_shared<ManualTimer>();
    std::atomic<bool> ready = false, entered = false;
    // Holds the open until the test sets ready or the session's context is cancelled. Watching the
    // context is what lets Stop finish in the first case, where ready never becomes true. The gate
    // captures locals of this round by reference, so the client is closed before the round ends.
    lib_->open_gate = [&](const Context& ctx) {
      entered = true;
      while (!ready && !ctx.Done()) std::this_thread::sleep_for(1ms);
    };
    auto dc = NewDeviceClient(session_, Logger(sink_, LogLevel::kDebug), lib_,
                              {.clock = [this] { return now_; }, .timer = timer_, .sleeper = timer_,
                               .open_in_background = true});
    ASSERT_TRUE(dc.has_value());
    dc_ = std::move(*dc);
    ASSERT_TRUE(dc_->Start(Context()).has_value());
    // Wait until the open is really under way. Otherwise Stop could come before the background
    // task reached the library, and the interrupted open would go untested.
    ASSERT_TRUE(Eventually([&] { return entered.load(); }));
    EXPECT_EQ(dc_->State(), kStateConnecting);
    if (stop_first) {
      dc_->Stop();
      // The cancelled open must not go on to build a client after Stop has returned.
      EXPECT_EQ(lib_->ClientCount(), 0u);
      EXPECT_EQ(dc_->State(), kStateDisconnected);
    } else {
      ready = true;
      ASSERT_TRUE(Eventually([&] { return dc_->State() == kStateAwaitingQR; }));
      // One open and one client show that the background task alone built the session and the
      // supervisor did not build a second one beside it.
      EXPECT_EQ(lib_->ClientCount(), 1u);
      EXPECT_EQ(lib_->world->opens, 1);
    }
    EXPECT_TRUE(dc_->Close().has_value());
    dc_.reset();
  }
}

// The library cannot be reached at start (the bridge's runtime is missing, built for another
// version, or slow to boot): the service still starts, says why WhatsApp is down, and the
// supervisor keeps trying with its backoff.
TEST_F(DeviceClientTest, StartsWithoutTheLibraryAndTheSupervisorBuildsTheSessionLater) {
  struct Case {
    const char* name;
    // A pointer to the member of the world that holds the error, so one test body can break either
    // the opening of the store or the fetching of the device.
    std::optional<Error> FakeWorld::*fault;
    const char* detail;
  };
  const Case cases[] = {
      {"store", &FakeWorld::open_error, "whatsapp: open store: node not found"},
      {"device", &FakeWorld::first_device_error, "whatsapp: get device: node not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lib_ = std::make_shared<FakeLibrary>();
    timer_ = std::make_shared<ManualTimer>();
    StorePairedDevice();
    (*lib_->world).*c.fault = Error("node not found");
    DeviceClient& dc = Make();
    EXPECT_EQ(dc.State(), kStateDisconnected);
    EXPECT_NE(dc.StateDetail().find(c.detail), std::string::npos) << dc.StateDetail();
    EXPECT_FALSE(dc.Connected());
    ASSERT_TRUE(dc.Start(Context()).has_value());
    EXPECT_EQ(dc.State(), kStateDisconnected);

    // Each Fire lets one pass run, which fails to build the session and doubles the next wait: 10
    // s, then 20 s, then 40 s.
    for (uint64_t i = 1; i <= 2; ++i) {
      ASSERT_TRUE(timer_->AwaitWaits(i));
      timer_->Fire();
    }
    // The third wait is awaited but not fired, so the supervisor stays parked: the list holds
    // exactly three entries, and the fault can be lifted before the next attempt.
    ASSERT_TRUE(timer_->AwaitWaits(3));
    EXPECT_EQ(timer_->Requested(), (std::vector<Duration>{10s, 20s, 40s}));
    EXPECT_EQ(lib_->ClientCount(), 0u);

    {
      std::lock_guard lock(lib_->world->mu);
      ((*lib_->world).*c.fault).reset();
    }
    timer_->Fire();
    // The fourth wait is requested after the pass that builds the client and connects, so its
    // arrival means the results below are final.
    ASSERT_TRUE(timer_->AwaitWaits(4));
    EXPECT_EQ(lib_->ClientCount(), 1u);
    EXPECT_EQ(dc.State(), kStateConnected);
    EXPECT_EQ(dc.StateDetail(), "");
    EXPECT_TRUE(sink_->Contains("whatsapp: session available again"));
    (void)dc_->Close();
    dc_.reset();
  }
}

// Redialling makes a ban worse, knocks on a blocked account's door, and fights the client that
// took the session over: the supervisor waits for the ban to end and stops for the other two.
TEST_F(DeviceClientTest, SupervisorWaitsOutABanAndStopsWhereOnlyTheUserCanHelp) {
  StorePairedDevice();
  DeviceClient& dc = Make();
  ASSERT_TRUE(dc.Start(Context()).has_value());
  auto client = lib_->Current();
  // The socket goes down before the event, because with a live socket the supervisor would have no
  // reason to dial and the unchanged connect count would prove nothing.
  client->SetSocket(false, false);
  client->Emit({.Kind = EventKind::kTemporaryBan, .Code = 101, .Expire = 2h});
  EXPECT_NE(dc.StateDetail().find("too many messages"), std::string::npos) << dc.StateDetail();
  const int connects = lib_->world->connect_calls;
  ASSERT_TRUE(timer_->AwaitWaits(1));
  // The clock and the timer are separate: firing a wait doesn't move now_, so the test adds the 10
  // s that the first wait stood for.
  now_ += 10s;
  timer_->Fire();
  ASSERT_TRUE(timer_->AwaitWaits(2));
  // The ban ends 2 h after the event and 10 s have gone by, so the supervisor asks for 7190 s in
  // one wait instead of going through its usual backoff.
  EXPECT_EQ(timer_->Requested()[1], 2h - 10s) << "the next look is when the ban ends";
  EXPECT_EQ(lib_->world->connect_calls, connects);
  // Now 10 s past the expiry, so this pass may dial, and it does so once.
  now_ += 2h;
  timer_->Fire();
  ASSERT_TRUE(timer_->AwaitWaits(3));
  EXPECT_EQ(lib_->world->connect_calls, connects + 1);
  EXPECT_EQ(dc.State(), kStateConnected);
  lib_->Current()->Emit({.Kind = EventKind::kConnected});
  EXPECT_EQ(dc.StateDetail(), "");
  dc_->Close();
  dc_.reset();

  struct Case {
    const char* name;
    Event event;
    const char* detail;
  };
  const Case cases[] = {
      {"session taken by another client", {.Kind = EventKind::kStreamError, .Code = 440, .Detail = "Stream Errored (conflict)"},
       "took over the link. Close it there, then press Reconnect"},
      {"account blocked", {.Kind = EventKind::kConnectFailure, .Code = 403, .Detail = "Connection Failure (403, Locked)"},
       "blocked or locked this number (Connection Failure (403, Locked)). Open WhatsApp on the phone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The timer is renewed so that waits count from 1 again. The library stays, with its paired
    // device and running connect count, which is why the count is compared with a value taken
    // after the event.
    timer_ = std::make_shared<ManualTimer>();
    DeviceClient& d = Make();
    ASSERT_TRUE(d.Start(Context()).has_value());
    auto cl = lib_->Current();
    cl->SetSocket(false, false);
    cl->Emit(c.event);
    EXPECT_EQ(d.State(), kStateDisconnected);
    EXPECT_NE(d.StateDetail().find(c.detail), std::string::npos) << d.StateDetail();
    EXPECT_TRUE(sink_->Contains(c.detail));
    const int before = lib_->world->connect_calls;
    // Three full passes go by with the socket down. The fourth wait confirms that the third pass
    // has ended before the count is read.
    for (uint64_t i = 1; i <= 3; ++i) {
      ASSERT_TRUE(timer_->AwaitWaits(i));
      timer_->Fire();
    }
    ASSERT_TRUE(timer_->AwaitWaits(4));
    EXPECT_EQ(lib_->world->connect_calls, before) << "no dialling until the user acts";
    // Reconnect is the user's action that lifts the halt: it dials once itself, without waiting
    // for the supervisor, and clears the detail.
    ASSERT_TRUE(d.Reconnect(Context()).has_value());
    EXPECT_EQ(lib_->world->connect_calls, before + 1);
    EXPECT_EQ(d.StateDetail(), "");
    (void)dc_->Close();
    dc_.reset();
  }
}

// No device is stored here, so the client gets a fresh one and Start opens a pairing stream.
TEST_F(DeviceClientTest, FreshStartAwaitsScanAndShowsEachNewCode) {
  DeviceClient& dc = Make();
  EXPECT_TRUE(fs::is_directory(session_));
  EXPECT_EQ(lib_->opened_path, (fs::path(session_) / "whatsapp.db").string());
  EXPECT_EQ(lib_->props.OS, "Windows");
  EXPECT_EQ(lib_->props.PlatformType, 1);
  EXPECT_EQ(dc.State(), kStateDisconnected);

  ASSERT_TRUE(dc.Start(Context()).has_value());
  EXPECT_EQ(dc.State(), kStateAwaitingQR);
  // The state says a scan is awaited before any code exists, so a caller has to cope with an empty
  // QR in this state.
  EXPECT_EQ(dc.QR(), "");
  auto stream = lib_->LastStream();
  ASSERT_NE(stream, nullptr);
  stream->Push({.Kind = PairingEventKind::kCode, .Code = "2@first"});
  // Codes are taken from the stream by a background task, so the new text is polled for and not
  // expected straight after the push.
  ASSERT_TRUE(Eventually([&] { return dc.QR() == "2@first"; }));
  // The socket is up (Connect succeeded) but nobody scanned: still awaiting the scan.
  lib_->Current()->Emit({.Kind = EventKind::kConnected});
  // A connected event moves the state to connected only for a paired device, since an unpaired one
  // needs its socket up just to receive codes.
  EXPECT_EQ(dc.State(), kStateAwaitingQR);
  EXPECT_TRUE(sink_->Contains("whatsapp socket connected but device is not paired yet"));
  stream->Push({.Kind = PairingEventKind::kCode, .Code = "2@second"});
  ASSERT_TRUE(Eventually([&] { return dc.QR() == "2@second"; }));
  // Linking needs a scan: said once, not with every new code.
  const auto lines = sink_->Lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("whatsapp is not linked yet: scan the QR code") !=
                                                            std::string::npos; }),
            1);
  EXPECT_FALSE(dc.Connected());
  EXPECT_EQ(dc.PhoneNumber(), "");
}

// The stream's consumer is a session task, and a reconnect waits for those to end, so it can't run
// the reconnect itself. A task outside the session does it, and this test sees that work only
// through its effects.
TEST_F(DeviceClientTest, PairingTimeoutBringsAFreshCodeWithoutAnyCall) {
  DeviceClient& dc = Make();
  ASSERT_TRUE(dc.Start(Context()).has_value());
  auto first = lib_->LastStream();
  first->Push({.Kind = PairingEventKind::kCode, .Code = "old"});
  ASSERT_TRUE(Eventually([&] { return dc.QR() == "old"; }));
  first->Push({.Kind = PairingEventKind::kTimeout});
  ASSERT_TRUE(Eventually([&] { return lib_->StreamCount() == 2; }));
  // The second stream appears while the reconnect is still running. The log line marks its end,
  // after which the client count and state can be checked directly.
  ASSERT_TRUE(Eventually([&] { return sink_->Contains("whatsapp: auto-reconnect after QR timeout succeeded"); }));
  EXPECT_TRUE(sink_->Contains("whatsapp pairing QR timed out; user did not scan in time"));
  // One client was built by Make and the second by the reconnect, which replaces the client object
  // instead of reusing it.
  EXPECT_EQ(lib_->ClientCount(), 2u);
  EXPECT_EQ(dc.State(), kStateAwaitingQR);
  lib_->LastStream()->Push({.Kind = PairingEventKind::kCode, .Code = "new"});
  ASSERT_TRUE(Eventually([&] { return dc.QR() == "new"; }));
}

TEST_F(DeviceClientTest, PairingThenLoginConnects) {
  DeviceClient& dc = Make();
  ASSERT_TRUE(dc.Start(Context()).has_value());
  auto stream = lib_->LastStream();
  stream->Push({.Kind = PairingEventKind::kCode, .Code = "c"});
  ASSERT_TRUE(Eventually([&] { return dc.QR() == "c"; }));

  auto client = lib_->Current();
  // The device gets its number before the events are sent, as the later connected event counts as
  // a login only if the device is already paired.
  std::dynamic_pointer_cast<FakeDevice>(client->GetDevice())->Pair("919812345678");
  stream->Push({.Kind = PairingEventKind::kSuccess});
  client->Emit({.Kind = EventKind::kPairSuccess, .ID = {.User = "919812345678", .Server = "s.whatsapp.net"}});
  // The success on the stream is handled by the consumer task, while the pair event goes to the
  // event handler, so the test waits for the code to vanish. Pairing alone gives "connecting";
  // "connected" takes the event below.
  ASSERT_TRUE(Eventually([&] { return dc.QR().empty(); }));
  EXPECT_EQ(dc.State(), kStateConnecting);

  // The socket flags are set before the event because Connected() is expected to be true right
  // after it.
  client->SetSocket(true, true);
  client->Emit({.Kind = EventKind::kConnected});
  EXPECT_EQ(dc.State(), kStateConnected);
  EXPECT_TRUE(dc.Connected());
  EXPECT_EQ(dc.PhoneNumber(), "919812345678");
  EXPECT_TRUE(sink_->Contains(R"("msg":"whatsapp connected","phone":"919812345678")"));
  // Not "available": that would silence the notifications on the owner's phone.
  EXPECT_EQ(lib_->world->presences, std::vector<std::string>{"unavailable"});

  // Losing the socket shows "connecting" until the supervisor gets it back.
  client->SetSocket(false, false);
  client->Emit({.Kind = EventKind::kDisconnected});
  EXPECT_EQ(dc.State(), kStateConnecting);
}

TEST_F(DeviceClientTest, StartTwiceFailsAndStopAllowsANewStart) {
  StorePairedDevice();
  DeviceClient& dc = Make();
  ASSERT_TRUE(dc.Start(Context()).has_value());
  EXPECT_EQ(dc.State(), kStateConnected);
  const int connects = lib_->world->connect_calls;

  auto again = dc.Start(Context());
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "whatsapp: already started");
  // The refused second Start must leave the running session alone, so no further dial may show up.
  EXPECT_EQ(lib_->world->connect_calls, connects);

  dc.Stop();
  EXPECT_EQ(dc.State(), kStateDisconnected);
  // Stop drops the socket but keeps the client object, so the library's current client is still
  // the one that was running.
  EXPECT_FALSE(lib_->Current()->IsConnected());
  dc.Stop();  // harmless when stopped
  ASSERT_TRUE(dc.Start(Context()).has_value());
  EXPECT_EQ(dc.State(), kStateConnected);
}

TEST_F(DeviceClientTest, SupervisorBacksOffWhileOfflineAndChecksEveryTenSecondsOnceConnected) {
  StorePairedDevice();
  lib_->world->network_up = false;
  DeviceClient& dc = Make();
  ASSERT_TRUE(dc.Start(Context()).has_value());
  EXPECT_EQ(dc.State(), kStateDisconnected);
  EXPECT_TRUE(sink_->Contains("whatsapp: initial connect failed (will retry in background)"));

  // The wait doubles from 10 s up to 160 s; the next step would be 320 s, which is capped at 300 s
  // and stays there.
  const std::vector<Duration> offline = {10s, 20s, 40s, 80s, 160s, 300s, 300s};
  for (size_t i = 0; i < offline.size(); ++i) {
    ASSERT_TRUE(timer_->AwaitWaits(i + 1));
    EXPECT_EQ(timer_->Requested()[i], offline[i]) << "wait " << i;
    // The last wait is left pending so that the network can come back before the next pass runs.
    if (i + 1 < offline.size()) timer_->Fire();
  }
  EXPECT_EQ(dc.State(), kStateDisconnected);
  // The same failure at every attempt is worth one warning, not one per attempt.
  const auto lines = sink_->Lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) {
                            // Matching on the level and message together leaves out the repeats at
                            // debug level, so six failed passes must still count as one.
                            return l.find(R"("level":"WARN","msg":"whatsapp supervisor: connect attempt failed")") !=
                                   std::string::npos;
                          }),
            1);

  lib_->world->network_up = true;
  timer_->Fire();  // this pass connects
  ASSERT_TRUE(timer_->AwaitWaits(offline.size() + 1));
  EXPECT_EQ(dc.State(), kStateConnected);
  timer_->Fire();  // this pass finds the socket up
  ASSERT_TRUE(timer_->AwaitWaits(offline.size() + 2));
  // Only this last wait is checked: once a pass has found the socket up, the interval is back to
  // 10 s, whatever the backoff had grown to.
  EXPECT_EQ(timer_->Requested().back(), 10s);
}

TEST_F(DeviceClientTest, SupervisorRetriesEveryTwoSecondsWhileAwaitingAScan) {
  lib_->world->network_up = false;
  DeviceClient& dc = Make();
  ASSERT_TRUE(dc.Start(Context()).has_value());
  EXPECT_EQ(dc.State(), kStateAwaitingQR);
  for (uint64_t i = 1; i <= 3; ++i) {
    ASSERT_TRUE(timer_->AwaitWaits(i));
    timer_->Fire();
  }
  ASSERT_TRUE(timer_->AwaitWaits(4));
  const auto waits = timer_->Requested();
  // The first wait is the normal 10 s. After it, an unpaired device is retried every 2 s without
  // backoff, so a user in front of the pairing screen gets a code soon after the network returns.
  EXPECT_EQ(waits, (std::vector<Duration>{10s, 2s, 2s, 2s}));
  EXPECT_EQ(dc.State(), kStateAwaitingQR);
  // Every 2 s the same attempt: the log says it once, not a few lines per attempt.
  const auto lines = sink_->Lines();
  // Counts every line that isn't at debug level, so a new info or warning line repeated on each
  // retry would break this.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find(R"("level":"DEBUG")") == std::string::npos; }),
            2)
      << sink_->Text();
}

TEST_F(DeviceClientTest, LoggedOutDeviceIsNeverReconnectedBySupervisor) {
  StorePairedDevice();
  DeviceClient& dc = Make();
  ASSERT_TRUE(dc.Start(Context()).has_value());
  auto client = lib_->Current();
  // With the socket down, a supervisor that ignored the logout would dial on its next pass.
  client->SetSocket(false, false);
  client->Emit({.Kind = EventKind::kLoggedOut, .Code = 401});
  EXPECT_EQ(dc.State(), kStateLoggedOut);
  EXPECT_EQ(dc.QR(), "");
  EXPECT_TRUE(sink_->Contains(R"("msg":"whatsapp logged out","reason":401)"));

  const int connects = lib_->world->connect_calls;
  for (uint64_t i = 1; i <= 3; ++i) {
    ASSERT_TRUE(timer_->AwaitWaits(i));
    timer_->Fire();
  }
  ASSERT_TRUE(timer_->AwaitWaits(4));
  EXPECT_EQ(lib_->world->connect_calls, connects);
  // The waits don't grow either: the supervisor keeps looking every 10 s but treats a logged-out
  // device as nothing to retry.
  EXPECT_EQ(timer_->Requested().back(), 10s);
  EXPECT_EQ(dc.State(), kStateLoggedOut);
}

TEST_F(DeviceClientTest, LogoutClearsLocalStateEvenWhenWhatsAppForgotTheDevice) {
  StorePairedDevice();
  // The server side answers that the device isn't logged in. Logout takes that as already done: it
  // returns success and still deletes the stored device.
  lib_->world->logout_error = Error(kErrClientNotLoggedIn);
  DeviceClient& dc = Make();
  ASSERT_TRUE(dc.Start(Context()).has_value());
  ASSERT_TRUE(dc.Logout(Context()).has_value());
  EXPECT_EQ(dc.State(), kStateLoggedOut);
  EXPECT_EQ(lib_->world->deletes, 1);
  EXPECT_EQ(lib_->world->stored, nullptr);
  EXPECT_TRUE(sink_->Contains("whatsapp logout requested while already logged out; clearing local state"));

  // A new pairing follows through Reconnect with a fresh device.
  ASSERT_TRUE(dc.Reconnect(Context()).has_value());
  // With nothing stored any more, the reconnect builds an unpaired device, so a scan is awaited
  // and no phone number is shown.
  EXPECT_EQ(dc.State(), kStateAwaitingQR);
  EXPECT_EQ(dc.PhoneNumber(), "");
}

TEST_F(DeviceClientTest, ReconnectReplacesTheClientAndTheOldOneCanNoLongerChangeState) {
  StorePairedDevice();
  DeviceClient& dc = Make();
  ASSERT_TRUE(dc.Start(Context()).has_value());
  auto old = lib_->Current();
  ASSERT_TRUE(dc.Reconnect(Context()).has_value());
  EXPECT_EQ(lib_->ClientCount(), 2u);
  EXPECT_NE(lib_->Current(), old);
  // The replaced client's socket has to be closed, or two connections would be up for the same
  // device. The number stays the same because the stored device is used again.
  EXPECT_FALSE(old->IsConnected());
  EXPECT_EQ(dc.State(), kStateConnected);
  EXPECT_EQ(dc.PhoneNumber(), "919876543210");
  // A late event from the replaced client must be ignored; taken at face value, this one would
  // mark the healthy new session as logged out.
  old->Emit({.Kind = EventKind::kLoggedOut, .Code = 401});
  EXPECT_EQ(dc.State(), kStateConnected);
}

TEST_F(DeviceClientTest, ResetWipesTheSessionFilesAndGoesOnPastOneItCannotDelete) {
  StorePairedDevice();
  // The directory is made by hand because these files must be there before the client is built,
  // which is when it would otherwise be created.
  fs::create_directories(session_);
  std::ofstream(fs::path(session_) / "whatsapp.db") << "db";
  std::ofstream(fs::path(session_) / "whatsapp.db-wal") << "wal";
  // A non-empty directory under a companion's name cannot be removed.
  fs::create_directories(fs::path(session_) / "whatsapp.db-shm" / "stuck");
  std::ofstream(fs::path(session_) / "keep.txt") << "not ours";

  DeviceClient& dc = Make();
  ASSERT_TRUE(dc.Start(Context()).has_value());
  ASSERT_EQ(dc.State(), kStateConnected);

  ASSERT_TRUE(dc.Reset(Context()).has_value());
  EXPECT_FALSE(fs::exists(fs::path(session_) / "whatsapp.db"));
  EXPECT_FALSE(fs::exists(fs::path(session_) / "whatsapp.db-wal"));
  // Reset deletes the database and its companions by name and not the whole directory, so an
  // unrelated file survives.
  EXPECT_TRUE(fs::exists(fs::path(session_) / "keep.txt"));
  EXPECT_TRUE(sink_->Contains("whatsapp reset: failed to delete file"));
  // One open at construction and one after the wipe. The store also has to be closed at least
  // once, as its files are deleted and then opened anew.
  EXPECT_EQ(lib_->world->opens, 2);
  EXPECT_GE(lib_->world->closes, 1);
  EXPECT_EQ(dc.State(), kStateAwaitingQR);
  EXPECT_EQ(dc.PhoneNumber(), "") << "a reset never reuses the stored device";
  lib_->LastStream()->Push({.Kind = PairingEventKind::kCode, .Code = "after-reset"});
  ASSERT_TRUE(Eventually([&] { return dc.QR() == "after-reset"; }));
}

TEST_F(DeviceClientTest, FailedResetLeavesNoSessionAndReconnectRecovers) {
  StorePairedDevice();
  DeviceClient& dc = Make();
  ASSERT_TRUE(dc.Start(Context()).has_value());
  // Set only after Start, so the first open succeeds and the failure hits the reopening inside
  // Reset, when the old store is already gone.
  lib_->world->open_error = Error("locked");
  auto st = dc.Reset(Context());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "whatsapp reset: reopen store: locked");
  EXPECT_EQ(dc.State(), kStateDisconnected);

  lib_->world->open_error.reset();
  // Without a store, Reconnect has to open one first. The check asks only that a session came up,
  // not whether it is connected or awaiting a scan.
  ASSERT_TRUE(dc.Reconnect(Context()).has_value());
  EXPECT_NE(dc.State(), kStateDisconnected);
  ASSERT_TRUE(dc.Close().has_value());
}

TEST_F(DeviceClientTest, TemporaryBanPausesUntilItsExpiryWithAdvice) {
  struct Case {
    const char* name;
    int code;
    Duration expire;
    // The pause expected from now_, which differs from the announced length when that is zero or
    // negative: 0 s and -5 s both give one hour, while 30 min is kept.
    Duration want_after;
    std::string advice;
  };
  const Case cases[] = {
      {"no length means one hour", 101, 0s, 1h,
       "WhatsApp: too many messages to too many people. Sending is paused; lower the daily volume or raise "
       "the Safety Level before resuming."},
      {"code 103 explains itself", 103, 30min, 30min,
       "WhatsApp issued a temporary ban (103: you created too many groups with people who don't have you in "
       "their address books). Sending is paused."},
      {"unknown code", 999, -5s, 1h,
       "WhatsApp issued a temporary ban (999: you may have violated the terms of service (unknown error)). "
       "Sending is paused."},
  };
  StorePairedDevice();
  DeviceClient& dc = Make();
  std::vector<std::pair<std::string, TimePoint>> calls;
  // The callback runs inside Emit on the test's own thread, so the recorded calls can be read
  // right after it without waiting.
  dc.OnTemporaryBan([&](const std::string& advice, TimePoint expiry) { calls.emplace_back(advice, expiry); });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    calls.clear();
    lib_->Current()->Emit({.Kind = EventKind::kTemporaryBan, .Code = c.code, .Expire = c.expire});
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].first, c.advice);
    EXPECT_EQ(calls[0].second, now_ + c.want_after);
  }
  EXPECT_TRUE(sink_->Contains(R"("level":"ERROR","msg":"whatsapp TEMPORARY BAN","code":103)"));
}

// A library that dials in the background accepts the connect and reports the failure as a
// disconnect afterwards; an unreachable network must still be said where the user looks.
TEST_F(DeviceClientTest, ADisconnectForWantOfANetworkSaysWhatsAppCannotBeReached) {
  DeviceClient& dc = Make();
  ASSERT_TRUE(dc.Start(Context()).has_value());
  EXPECT_EQ(dc.State(), kStateAwaitingQR);
  auto client = lib_->Current();
  client->SetSocket(false, false);
  client->Emit({.Kind = EventKind::kDisconnected, .Code = 428, .Detail = "Connection Closed"});
  // A plain closed connection is no sign that the network is missing, so nothing is shown to the
  // user.
  EXPECT_EQ(dc.StateDetail(), "");
  // The failed host lookup in the detail text is what turns this disconnect into a message about
  // the internet connection.
  client->Emit({.Kind = EventKind::kDisconnected, .Code = 408, .Detail = "getaddrinfo ENOTFOUND web.whatsapp.com"});
  const std::string detail = dc.StateDetail();
  EXPECT_TRUE(detail.starts_with("cannot reach WhatsApp: no internet connection? Last attempt ")) << detail;
  // The supervisor's first retry comes 10 s after the initial connect.
  const LocalTime at = ToLocal(now_), next = ToLocal(now_ + 10s);
  // The expected text goes through the same local time conversion as the client's, so the test
  // holds in any time zone.
  char expect[64];
  std::snprintf(expect, sizeof expect, "Last attempt %02d:%02d:%02d, next %02d:%02d:%02d.", at.hour, at.minute,
                at.second, next.hour, next.minute, next.second);
  EXPECT_TRUE(detail.ends_with(expect)) << detail;
  EXPECT_EQ(dc.State(), kStateAwaitingQR);
}

TEST_F(DeviceClientTest, StreamTroubleIsLoggedWithoutChangingState) {
  StorePairedDevice();
  DeviceClient& dc = Make();
  ASSERT_TRUE(dc.Start(Context()).has_value());
  // These events carry no code, unlike the 440 stream error and the 403 connect failure that stop
  // the supervisor, so they must be logged and leave the state as it was.
  for (EventKind k : {EventKind::kStreamError, EventKind::kConnectFailure, EventKind::kClientOutdated}) {
    lib_->Current()->Emit({.Kind = k});
    EXPECT_TRUE(sink_->Contains(std::string(R"("msg":"whatsapp stream error","evt":")") +
                                std::string(EventKindName(k)) + "\""));
  }
  EXPECT_EQ(dc.State(), kStateConnected);
}

}  // namespace
}  // namespace parlevo::whatsapp
