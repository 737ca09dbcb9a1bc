/*
 * Drives BridgeLibrary against a fake bridge script run by Node.js, so framing, error mapping,
 * process death and pairing are checked across real pipes and processes. A test opens a store,
 * makes a client from it and connects; the FAKE_ entries in the child's environment choose the
 * events and replies, and certain message texts make the fake refuse, hang, die or stop reading.
 * Client events are gathered in an EventLog, while log lines land in a shared MemorySink. Event
 * handlers and pairing streams are set up before Connect, so that nothing sent on connecting is
 * missed.
 */
#include "whatsapp/bridge_library.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "outbox/sender.hpp"
#include "platform/os/os.hpp"
#include "platform/testing/host.hpp"

namespace parlevo::whatsapp {
namespace {

using namespace std::chrono_literals;

// Collects a client's events; waits are bounded and fail with a message.
class EventLog {
 public:
  // The handler may run on another thread than the waiting test, so it appends under the mutex,
  // and each event wakes the waiters to look again.
  EventHandler Handler() {
    return [this](const Event& ev) {
      std::lock_guard lock(mu_);
      events_.push_back(ev);
      cv_.notify_all();
    };
  }
  // Searches the whole history from its start, so an event that arrived before the call is found
  // at once. Nothing is removed: asking twice for one kind gives the same, earliest event. Gives
  // nullopt after 20 seconds without a match.
  std::optional<Event> WaitFor(EventKind kind) {
    std::unique_lock lock(mu_);
    Event found;
    bool ok = cv_.wait_for(lock, 20s, [&] {
      for (const Event& e : events_)
        if (e.Kind == kind) return found = e, true;
      return false;
    });
    if (!ok) return std::nullopt;
    return found;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
};

class BridgeLibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping here leaves dir_ empty. TearDown still runs after a skip, which is why it tests
    // dir_ before removing anything.
    if (FindNode().empty()) GTEST_SKIP() << "no Node.js for this host on PATH (Wine has none): the bridge runs on it";
    // The process ID keeps concurrent runs apart and the test name keeps the tests of one run
    // apart, so no test meets another's session files.
    dir_ = std::filesystem::temp_directory_path() /
           ("bridge-lib-" + std::to_string(platform::os::ProcessId()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // Each entry of env is a NAME=value string for the child process. Node is left unset, so the
  // library picks the runtime itself.
  std::unique_ptr<BridgeLibrary> Library(std::vector<std::string> env = {}) {
    return std::make_unique<BridgeLibrary>(BridgeOptions{.Script = PARLEVO_FAKE_BRIDGE, .Env = std::move(env)});
  }
  std::string DbPath() const { return (dir_ / "session" / "whatsapp.db").string(); }

  std::filesystem::path dir_;
  // Must stay declared before log_, whose initialiser uses it: members are initialised in
  // declaration order.
  std::shared_ptr<MemorySink> sink_ = std::make_shared<MemorySink>();
  Logger log_ = Logger(sink_, LogLevel::kDebug).Component("whatsapp");
};

// A pid of 0 means no bridge was running, as ProcessID reports after Close. It must not pass for a
// process that was seen to end.
bool ProcessGone(int pid) { return pid > 0 && !platform::testing::ProcessRunning(pid); }

TEST_F(BridgeLibraryTest, FramesRequestsRepliesAndEventsAndForwardsStderr) {
  // FAKE_FIRST describes the device that FirstDevice returns. Its id splits at the colon and the
  // at sign: user 919876543210, device 3.
  auto lib = Library({R"(FAKE_FIRST={"found":true,"id":"919876543210:3@s.whatsapp.net"})",
                      R"(FAKE_EVENTS=[{"event":"socket","up":true},{"event":"connected","logged_in":true},)"
                      R"({"event":"temporary_ban","code":103,"expire":3600,"reason":"Connection Failure"}])"});
  auto store = lib->OpenStore(Context(), DbPath(), log_);
  ASSERT_TRUE(store) << store.error().message();
  auto device = (*store)->FirstDevice(Context());
  // Two checks in one: the call succeeded, and the device pointer it returned is not null.
  ASSERT_TRUE(device && *device);
  ASSERT_TRUE((*device)->Identity());
  EXPECT_EQ((*device)->Identity()->User, "919876543210");
  EXPECT_EQ((*device)->Identity()->Device, 3);

  auto client = lib->NewClient(Context(), **store, *device, log_);
  ASSERT_TRUE(client) << client.error().message();
  EventLog events;
  (*client)->SetEventHandler(events.Handler());
  // The device already has an identity, so there is nothing to pair and the request for codes is
  // refused.
  EXPECT_TRUE(Is((*client)->PairingEvents(Context()).error(), kErrPairingDevicePaired));
  ASSERT_TRUE((*client)->Connect(Context()));
  ASSERT_TRUE(events.WaitFor(EventKind::kConnected));
  // The ban follows right behind the connected event and may already have ended the login when
  // this line runs. Either state is accepted, so the test does not depend on timing.
  EXPECT_TRUE((*client)->IsLoggedIn() || events.WaitFor(EventKind::kTemporaryBan));
  auto ban = events.WaitFor(EventKind::kTemporaryBan);
  ASSERT_TRUE(ban);
  EXPECT_EQ(ban->Code, 103);
  EXPECT_EQ(ban->Expire, std::chrono::seconds(3600));
  // The ban ends the connection but not the process, so the calls below still get their answers
  // from the fake.
  EXPECT_FALSE((*client)->IsConnected());

  // Text with quotes, a newline and non-ASCII travels intact both ways.
  JID to{.User = "919811111111", .Server = std::string(kDefaultUserServer)};
  auto id = (*client)->SendText(Context(), to, "Line \"one\"\nदूसरी <b>&");
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(*id, "ID:919811111111@s.whatsapp.net:Line \"one\"\nदूसरी <b>&");
  // Files go by path; the bridge reads them itself.
  const std::string pdf = (dir_ / "INV-7.pdf").string();
  // The explicit length of 7 is needed because the content holds a NUL byte, where a plain C
  // string would stop. The temporary stream closes the file at the end of this statement, before
  // the bridge opens it.
  std::ofstream(pdf, std::ios::binary) << std::string("%PDF\0\xff\x01", 7);
  auto media = (*client)->SendMedia(Context(), to,
                                    MediaMessage{.Class = MediaClass::kDocument, .MimeType = "application/pdf",
                                                 .FileName = "INV-7.pdf", .Path = pdf, .FileLength = 7});
  ASSERT_TRUE(media) << media.error().message();
  // The fake answers with the file's bytes in hex: 25 50 44 46 for "%PDF", then 00, ff and 01.
  // This shows that the NUL and the non-ASCII byte were read unchanged.
  EXPECT_EQ(*media, "MEDIA:document:INV-7.pdf:2550444600ff01");
  auto numbers = (*client)->IsOnWhatsApp(Context(), {"+919811111112", "+919811111113"});
  ASSERT_TRUE(numbers);
  // Fatal on purpose: the lines below index into the list.
  ASSERT_EQ(numbers->size(), 2u);
  EXPECT_EQ((*numbers)[0].Address.User, "919811111112");
  EXPECT_TRUE((*numbers)[0].OnWhatsApp);
  EXPECT_FALSE((*numbers)[1].OnWhatsApp);

  // Standard error is read on a thread of its own: its lines reach the log shortly, not at once.
  auto logged = [&](std::string_view text) {
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(std::chrono::milliseconds(10)))
      if (sink_->Contains(text)) return true;
    return sink_->Contains(text);
  };
  EXPECT_TRUE(logged("fake bridge warming up"));
  // An integer field of a JSON log line stays a number on its way through ForwardLogLine. The
  // plain text below takes the other path, for lines that are not JSON objects.
  EXPECT_TRUE(logged(R"("answer":42)"));
  EXPECT_TRUE(logged("plain text on stderr"));
  EXPECT_TRUE(logged(R"("component":"whatsapp")"));
}

// A reply without a list of numbers says nothing about any of them: an error, never "not on
// WhatsApp" (which the sender would cache for a month).
TEST_F(BridgeLibraryTest, NumberLookupWithoutResultsIsAnError) {
  // Three ways to lack results: the member is absent, the list is empty, or the value is not a
  // list.
  for (const char* reply : {R"({})", R"({"results":[]})", R"({"results":"none"})"}) {
    SCOPED_TRACE(reply);
    auto lib = Library({R"(FAKE_FIRST={"found":true,"id":"919876543210:3@s.whatsapp.net"})",
                        std::string("FAKE_NUMBERS_REPLY=") + reply});
    auto store = lib->OpenStore(Context(), DbPath(), log_);
    ASSERT_TRUE(store);
    auto client = lib->NewClient(Context(), **store, *(*store)->FirstDevice(Context()), log_);
    ASSERT_TRUE(client && (*client)->Connect(Context()));
    auto numbers = (*client)->IsOnWhatsApp(Context(), {"+919811111112"});
    ASSERT_FALSE(numbers.has_value());
    EXPECT_NE(numbers.error().message().find("without results"), std::string::npos) << numbers.error().message();
    // Every pass uses the same database path, so this pass's bridge is ended before the next one
    // opens it.
    ASSERT_TRUE((*store)->Close());
  }
}

TEST_F(BridgeLibraryTest, ErrorCodesBecomeTheContractsErrors) {
  auto lib = Library();
  auto store = lib->OpenStore(Context(), DbPath(), log_);
  ASSERT_TRUE(store) << store.error().message();
  auto client = lib->NewClient(Context(), **store, (*store)->NewDevice(), log_);
  ASSERT_TRUE(client);
  ASSERT_TRUE((*client)->Connect(Context()));
  // A second Connect on a live connection is refused, with both the error class and the wording
  // checked.
  auto again = (*client)->Connect(Context());
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), kErrAlreadyConnected));
  EXPECT_NE(again.error().message().find("already connected"), std::string::npos);

  struct Case {
    const char* text;
    const Sentinel* is;
    bool not_connected_class;
  };
  // The text after "err:" is the code the fake refuses with. A null sentinel means that no
  // particular class is expected; the last column says whether the outbox must also see the error
  // as its own ErrNotConnected, which holds for not_connected alone.
  const Case cases[] = {
      {"err:not_connected", &kErrClientNotConnected, true},
      {"err:not_logged_in", &kErrClientNotLoggedIn, false},
      {"err:failed", nullptr, false},
  };
  JID to{.User = "91", .Server = std::string(kDefaultUserServer)};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = (*client)->SendText(Context(), to, c.text);
    ASSERT_FALSE(r);
    if (c.is) {
      EXPECT_TRUE(Is(r.error(), *c.is)) << r.error().message();
    }
    EXPECT_EQ(Is(r.error(), outbox::ErrNotConnected), c.not_connected_class);
    if (c.not_connected_class) {
      EXPECT_NE(r.error().message().find("not connected"), std::string::npos);
    }
  }
  auto failed = (*client)->SendText(Context(), to, "err:failed");
  EXPECT_EQ(failed.error().message(), "simulated failed");  // library text kept for classification
}

TEST_F(BridgeLibraryTest, ACallPastItsDeadlineFailsAndTheNextCallStillWorks) {
  auto lib = Library();
  auto store = lib->OpenStore(Context(), DbPath(), log_);
  ASSERT_TRUE(store);
  auto client = lib->NewClient(Context(), **store, (*store)->NewDevice(), log_);
  ASSERT_TRUE(client && (*client)->Connect(Context()));
  JID to{.User = "91", .Server = std::string(kDefaultUserServer)};
  // The fake leaves "hang" unanswered, so only the context's 300 ms deadline ends this call.
  auto hung = (*client)->SendText(Context().WithTimeout(300ms), to, "hang");
  ASSERT_FALSE(hung);
  EXPECT_TRUE(Is(hung.error(), kDeadlineExceeded)) << hung.error().message();

  CancelSource cancel;
  // Cancelled before the call starts, so the error has to be kCanceled and not the deadline's.
  cancel.Cancel();
  auto canceled = (*client)->SendText(cancel.context(), to, "hang");
  ASSERT_FALSE(canceled);
  EXPECT_TRUE(Is(canceled.error(), kCanceled));

  // The two abandoned requests must not disturb this one: replies are matched by ID, and giving up
  // on a call leaves the bridge running.
  auto ok = (*client)->SendText(Context(), to, "after");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(*ok, "ID:91@s.whatsapp.net:after");
}

TEST_F(BridgeLibraryTest, ABridgeThatDiesFailsTheCallAsNotConnectedAndConnectStartsANewOne) {
  auto lib = Library({R"(FAKE_EVENTS=[{"event":"socket","up":true},{"event":"connected","logged_in":true}])"});
  auto store = lib->OpenStore(Context(), DbPath(), log_);
  ASSERT_TRUE(store);
  auto client = lib->NewClient(Context(), **store, (*store)->NewDevice(), log_);
  ASSERT_TRUE(client);
  EventLog events;
  (*client)->SetEventHandler(events.Handler());
  ASSERT_TRUE((*client)->Connect(Context()));
  ASSERT_TRUE(events.WaitFor(EventKind::kConnected));
  // Taken while the bridge is alive, to check later that this very process has ended and that
  // Connect started a different one.
  int first_pid = BridgeLibrary::ProcessID(**store);
  ASSERT_GT(first_pid, 0);

  JID to{.User = "91", .Server = std::string(kDefaultUserServer)};
  auto died = (*client)->SendText(Context(), to, "die");
  ASSERT_FALSE(died);
  EXPECT_TRUE(Is(died.error(), kErrClientNotConnected)) << died.error().message();
  EXPECT_TRUE(Is(died.error(), outbox::ErrNotConnected));
  // The reader thread reaps the child and logs its exit code before it calls the exit callback, so
  // the checks below come after this wait and need no polling.
  ASSERT_TRUE(events.WaitFor(EventKind::kDisconnected));
  EXPECT_FALSE((*client)->IsConnected());
  EXPECT_TRUE(ProcessGone(first_pid));
  EXPECT_TRUE(sink_->Contains(R"("exit_code":3)"));
  // Sending does not start a new bridge; until Connect is called again, calls keep failing as not
  // connected.
  EXPECT_TRUE(Is((*client)->SendText(Context(), to, "x").error(), kErrClientNotConnected));

  // The supervisor's next pass: Connect brings up a new bridge and registers this client with it.
  ASSERT_TRUE((*client)->Connect(Context()));
  int second_pid = BridgeLibrary::ProcessID(**store);
  EXPECT_GT(second_pid, 0);
  EXPECT_NE(second_pid, first_pid);
  auto ok = (*client)->SendText(Context(), to, "back");
  ASSERT_TRUE(ok) << ok.error().message();

  // After Close the process is gone, its pid reads as 0, and further calls on the store fail.
  ASSERT_TRUE((*store)->Close());
  EXPECT_TRUE(ProcessGone(second_pid));
  EXPECT_EQ(BridgeLibrary::ProcessID(**store), 0);
  EXPECT_FALSE((*store)->FirstDevice(Context()));
}

TEST_F(BridgeLibraryTest, CloseEndsABridgeThatStoppedReadingItsInput) {
  auto lib = Library();
  auto store = lib->OpenStore(Context(), DbPath(), log_);
  ASSERT_TRUE(store);
  auto client = lib->NewClient(Context(), **store, (*store)->NewDevice(), log_);
  ASSERT_TRUE(client && (*client)->Connect(Context()));
  JID to{.User = "91", .Server = std::string(kDefaultUserServer)};
  // The fake answers this message and then stops reading its input.
  ASSERT_TRUE((*client)->SendText(Context(), to, "stall"));
  int pid = BridgeLibrary::ProcessID(**store);
  // Far more than a pipe holds: the write blocks once the bridge stops reading.
  std::string big(8 << 20, 'x');
  Result<std::string> sent;
  std::thread sender([&] {
    sent = (*client)->SendText(Context(), to, big);
  });
  // Close may come before, during or after the start of the blocked write; the send has to fail in
  // each case. The result is read only after the join, as the other thread writes it.
  ASSERT_TRUE((*store)->Close());
  sender.join();
  EXPECT_FALSE(sent);
  EXPECT_TRUE(ProcessGone(pid));
}

TEST_F(BridgeLibraryTest, PairingStreamCarriesCodesUntilSuccessAndSetsTheIdentity) {
  auto lib = Library({R"(FAKE_EVENTS=[{"event":"socket","up":true},{"event":"connected","logged_in":false},)"
                      R"({"event":"qr","code":"CODE-1"},{"event":"qr","code":"CODE-2"},)"
                      R"({"event":"pair_success","id":"919876543210:9@s.whatsapp.net"},{"event":"qr","code":"LATE"}])"});
  auto store = lib->OpenStore(Context(), DbPath(), log_);
  ASSERT_TRUE(store);
  // Kept in a variable because pairing fills in the identity of this same device object, which is
  // read back further down.
  auto device = (*store)->NewDevice();
  auto client = lib->NewClient(Context(), **store, device, log_);
  ASSERT_TRUE(client);
  EventLog events;
  (*client)->SetEventHandler(events.Handler());
  // Has to come before Connect, as the refusal below shows. The deadline keeps the loop over Next
  // from waiting for ever.
  auto stream = (*client)->PairingEvents(Context().WithTimeout(20s));
  ASSERT_TRUE(stream);
  ASSERT_TRUE((*client)->Connect(Context()));
  EXPECT_TRUE(Is((*client)->PairingEvents(Context()).error(), kErrPairingAfterConnect));

  std::vector<std::string> seen;
  // Next gives nothing once the stream has ended. Success ends it, so the "LATE" code sent after
  // pair_success must not show up.
  while (auto ev = (*stream)->Next()) {
    seen.push_back(ev->Kind == PairingEventKind::kCode ? ev->Code
                   : ev->Kind == PairingEventKind::kSuccess ? "success" : "other");
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"CODE-1", "CODE-2", "success"}));
  ASSERT_TRUE(device->Identity());
  EXPECT_EQ(device->Identity()->User, "919876543210");
  auto paired = events.WaitFor(EventKind::kPairSuccess);
  ASSERT_TRUE(paired);
  EXPECT_EQ(paired->ID.User, "919876543210");
  // Pairing alone does not log in: the one connected event of this run carried logged_in false.
  EXPECT_FALSE((*client)->IsLoggedIn());

  // Cancelling the context ends a stream that is waiting.
  auto lib2 = Library();
  auto store2 = lib2->OpenStore(Context(), (dir_ / "other" / "whatsapp.db").string(), log_);
  ASSERT_TRUE(store2);
  auto client2 = lib2->NewClient(Context(), **store2, (*store2)->NewDevice(), log_);
  ASSERT_TRUE(client2);
  CancelSource cancel;
  auto stream2 = (*client2)->PairingEvents(cancel.context());
  ASSERT_TRUE(stream2);
  // The cancel may land before or during Next, and both must end it. The jthread joins itself at
  // the end of the test.
  std::jthread canceller([&] { cancel.Cancel(); });
  EXPECT_FALSE((*stream2)->Next());
}

TEST_F(BridgeLibraryTest, StartFailuresAreReported) {
  // Here the process cannot be started at all. In the second case below Node.js does start, but
  // finds no script and exits before it sends its ready event.
  BridgeLibrary missing_node(BridgeOptions{.Node = (dir_ / "no-such-node").string(), .Script = PARLEVO_FAKE_BRIDGE});
  auto r1 = missing_node.OpenStore(Context(), DbPath(), log_);
  ASSERT_FALSE(r1);
  EXPECT_NE(r1.error().message().find("whatsapp bridge: start"), std::string::npos) << r1.error().message();

  BridgeLibrary bad_script(BridgeOptions{.Script = (dir_ / "missing.mjs").string()});
  auto r2 = bad_script.OpenStore(Context(), DbPath(), log_);
  ASSERT_FALSE(r2);
  EXPECT_NE(r2.error().message().find("exited before it was ready"), std::string::npos) << r2.error().message();
}

}  // namespace
}  // namespace parlevo::whatsapp
