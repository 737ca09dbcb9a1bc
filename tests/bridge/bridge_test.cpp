// The real bridge process on this offline machine: it starts, keeps its database in WAL mode
// with foreign keys on, reports failed connects as events, and never outlives its owner.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "whatsapp/bridge_library.hpp"
#include "whatsapp/device_client.hpp"
#include "whatsapp/fake_library_for_test.hpp"
#include "whatsapp/sender.hpp"

namespace parlevo::whatsapp {
namespace {

using namespace std::chrono_literals;

// A local port with nothing listening: bound once by us, then released.
int ClosedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Waits (bounded) for a process that is not our child to end.
bool WaitGone(int pid, std::chrono::milliseconds limit) {
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno == ESRCH;
  pollfd p{.fd = fd, .events = POLLIN};
  int n = ::poll(&p, 1, static_cast<int>(limit.count()));
  ::close(fd);
  return n == 1;
}

class EventLog {
 public:
  EventHandler Handler() {
    return [this](const Event& ev) {
      std::lock_guard lock(mu_);
      events_.push_back(ev);
      cv_.notify_all();
    };
  }
  std::optional<Event> WaitFor(EventKind kind) {
    std::unique_lock lock(mu_);
    Event found;
    if (!cv_.wait_for(lock, 30s, [&] {
          for (const Event& e : events_)
            if (e.Kind == kind) return found = e, true;
          return false;
        }))
      return std::nullopt;
    return found;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
};

class RealBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("real-bridge-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    std::filesystem::path modules =
        std::filesystem::path(PARLEVO_BRIDGE_SCRIPT).parent_path().parent_path() / "node_modules" / "@whiskeysockets";
    ASSERT_TRUE(std::filesystem::exists(modules)) << "the bridge's packages are missing: run `npm ci` in wa-bridge/";
    options_.Script = PARLEVO_BRIDGE_SCRIPT;
    // Nothing may leave this machine: a closed local port and a fixed version (no look-up).
    options_.Env = {"PARLEVO_WA_URL=ws://127.0.0.1:" + std::to_string(ClosedPort()) + "/ws/chat",
                    "PARLEVO_WA_VERSION=2.3000.1023223821", "PARLEVO_BRIDGE_LOG_LEVEL=warn"};
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string DbPath() const { return (dir_ / "session" / "whatsapp.db").string(); }

  std::filesystem::path dir_;
  BridgeOptions options_;
  std::shared_ptr<MemorySink> sink_ = std::make_shared<MemorySink>();
  Logger log_ = Logger(sink_, LogLevel::kDebug).Component("whatsapp");
};

TEST_F(RealBridgeTest, StartsOnAWalDatabaseAndReportsFailedConnectsAsDisconnects) {
  BridgeLibrary lib(options_);
  auto store = lib.OpenStore(Context(), DbPath(), log_);
  ASSERT_TRUE(store) << store.error().message();
  ASSERT_TRUE(std::filesystem::exists(DbPath()));

  // The bridge's own connection reports its modes; foreign keys are per connection, so only it
  // can tell.
  auto status = BridgeLibrary::StatusJSON(Context(), **store);
  ASSERT_TRUE(status) << status.error().message();
  auto st = json::Parse(*status);
  ASSERT_TRUE(st);
  EXPECT_EQ((*st)["journal_mode"], "wal");
  EXPECT_EQ((*st)["foreign_keys"], true);
  EXPECT_EQ((*st)["paired"], false);
  // Any other connection sees the WAL journal too.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(DbPath().c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &stmt, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)), "wal");
  sqlite3_finalize(stmt);
  sqlite3_close(db);

  auto none = (*store)->FirstDevice(Context());
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, nullptr);
  auto client = lib.NewClient(Context(), **store, (*store)->NewDevice(), log_);
  ASSERT_TRUE(client) << client.error().message();
  EventLog events;
  (*client)->SetEventHandler(events.Handler());
  auto stream = (*client)->PairingEvents(Context().WithTimeout(60s));
  ASSERT_TRUE(stream);
  ASSERT_TRUE((*client)->Connect(Context()));
  auto lost = events.WaitFor(EventKind::kDisconnected);
  ASSERT_TRUE(lost) << sink_->Text();
  EXPECT_EQ(lost->Code, 408);
  EXPECT_NE(lost->Detail.find("ECONNREFUSED"), std::string::npos) << lost->Detail;
  EXPECT_FALSE((*client)->IsConnected());
  JID to{.User = "919811111111", .Server = std::string(kDefaultUserServer)};
  auto send = (*client)->SendText(Context(), to, "x");
  ASSERT_FALSE(send);
  EXPECT_TRUE(Is(send.error(), kErrClientNotConnected)) << send.error().message();
  EXPECT_TRUE(Is((*client)->Logout(Context()).error(), kErrClientNotLoggedIn));
  // The supervisor's retry: a second connect is accepted once the first socket has closed.
  EXPECT_TRUE((*client)->Connect(Context()));

  int pid = BridgeLibrary::ProcessID(**store);
  ASSERT_GT(pid, 0);
  client->reset();
  ASSERT_TRUE((*store)->Close());
  EXPECT_TRUE(WaitGone(pid, 10s));
  EXPECT_FALSE(sink_->Contains(R"("level":"ERROR")")) << sink_->Text();
}

TEST_F(RealBridgeTest, SessionOverTheBridgeWaitsForAScanAndClosesCleanly) {
  auto lib = std::make_shared<BridgeLibrary>(options_);
  auto dc = NewDeviceClient((dir_ / "session").string(), log_, lib);
  ASSERT_TRUE(dc) << dc.error().message();
  ASSERT_TRUE((*dc)->Start(Context()));
  EXPECT_EQ((*dc)->State(), "awaiting_qr");
  EXPECT_EQ((*dc)->QR(), "");
  EXPECT_FALSE((*dc)->Connected());
  EXPECT_EQ((*dc)->PhoneNumber(), "");
  ASSERT_TRUE((*dc)->Close());
  EXPECT_EQ((*dc)->State(), "disconnected");
}

// The bridge accepts the connect and tells of the refused socket afterwards; the session still
// says, where the user looks, that WhatsApp cannot be reached.
TEST_F(RealBridgeTest, AnUnreachableWhatsAppIsSaidInTheSessionsDetail) {
  auto lib = std::make_shared<BridgeLibrary>(options_);
  auto dc = NewDeviceClient((dir_ / "session").string(), log_, lib);
  ASSERT_TRUE(dc) << dc.error().message();
  ASSERT_TRUE((*dc)->Start(Context()));
  std::string detail;
  for (int i = 0; i < 300 && !detail.starts_with("cannot reach WhatsApp: "); ++i) {
    std::this_thread::sleep_for(100ms);
    detail = (*dc)->StateDetail();
  }
  EXPECT_TRUE(detail.starts_with("cannot reach WhatsApp: no internet connection? Last attempt ")) << detail << sink_->Text();
  EXPECT_EQ((*dc)->State(), "awaiting_qr");
  ASSERT_TRUE((*dc)->Close());
}

TEST_F(RealBridgeTest, TheBridgeEndsWhenItsOwnerDiesWithoutClosingIt) {
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  pid_t owner = ::fork();
  ASSERT_GE(owner, 0);
  if (owner == 0) {
    // The owner starts a bridge, reports its process ID and dies without any clean-up.
    ::close(report[0]);
    BridgeLibrary lib(options_);
    auto store = lib.OpenStore(Context(), DbPath(), Logger());
    int pid = store ? BridgeLibrary::ProcessID(**store) : 0;
    [[maybe_unused]] ssize_t n = ::write(report[1], &pid, sizeof pid);
    ::kill(::getpid(), SIGKILL);
  }
  ::close(report[1]);
  int bridge_pid = 0;
  ASSERT_EQ(::read(report[0], &bridge_pid, sizeof bridge_pid), static_cast<ssize_t>(sizeof bridge_pid));
  ::close(report[0]);
  int wstatus = 0;
  ASSERT_EQ(::waitpid(owner, &wstatus, 0), owner);
  ASSERT_GT(bridge_pid, 0);
  EXPECT_TRUE(WaitGone(bridge_pid, 10s)) << "orphaned bridge " << bridge_pid;
  if (!WaitGone(bridge_pid, 0ms)) ::kill(bridge_pid, SIGKILL);
}

TEST_F(RealBridgeTest, SigtermStopsTheBridgeCleanly) {
  BridgeLibrary lib(options_);
  auto store = lib.OpenStore(Context(), DbPath(), log_);
  ASSERT_TRUE(store) << store.error().message();
  int pid = BridgeLibrary::ProcessID(**store);
  auto client = lib.NewClient(Context(), **store, (*store)->NewDevice(), log_);
  ASSERT_TRUE(client);
  EventLog events;
  (*client)->SetEventHandler(events.Handler());
  ASSERT_TRUE(::kill(pid, SIGTERM) == 0);
  ASSERT_TRUE(events.WaitFor(EventKind::kDisconnected));
  EXPECT_EQ(BridgeLibrary::ProcessID(**store), 0);
  EXPECT_FALSE(sink_->Contains("whatsapp bridge stopped")) << "a SIGTERM exit is a clean exit: " << sink_->Text();
  // The fresh device's keys were written before the stop and survive it.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(DbPath().c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT count(*) FROM auth WHERE k = 'creds'", -1, &stmt, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(stmt, 0), 1);
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  ASSERT_TRUE((*store)->Close());
}

// WhatsApp's refusals played through the real bridge with Baileys' own close shapes, up to the
// session's supervisor: a temporary ban is waited out to its expiry; a session taken over by
// another client is not fought for until the user says so.
class ScriptedBridgeTest : public RealBridgeTest {
 protected:
  std::unique_ptr<DeviceClient> Make(const std::string& script) {
    options_.Script = PARLEVO_SCRIPTED_BRIDGE;
    options_.Env = {"FAKE_SCRIPT=" + script, "FAKE_SOCKET_LOG=" + (dir_ / "sockets.log").string()};
    auto dc = NewDeviceClient((dir_ / "session").string(), log_, std::make_shared<BridgeLibrary>(options_),
                              {.clock = [this] { return now_.load(); }, .timer = timer_});
    EXPECT_TRUE(dc) << dc.error().message();
    return dc ? std::move(*dc) : nullptr;
  }
  int Sockets() const {
    std::ifstream in(dir_ / "sockets.log");
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }
  std::shared_ptr<testing::ManualTimer> timer_ = std::make_shared<testing::ManualTimer>();
  std::atomic<TimePoint> now_{FromUnixSeconds(1'800'000'000)};
};

TEST_F(ScriptedBridgeTest, TemporaryBanIsWaitedOutToItsExpiry) {
  auto dc = Make(R"js([{"close":[402,"Connection Failure",{"reason":"402","code":"101","expire":"7200"}]}])js");
  ASSERT_TRUE(dc);
  ASSERT_TRUE(dc->Start(Context()));
  ASSERT_TRUE(testing::Eventually([&] { return !dc->StateDetail().empty(); }));
  EXPECT_NE(dc->StateDetail().find("too many messages"), std::string::npos) << dc->StateDetail();
  EXPECT_TRUE(testing::Eventually([&] { return sink_->Contains(R"("msg":"whatsapp TEMPORARY BAN")"); }));

  ASSERT_TRUE(timer_->AwaitWaits(1));
  now_ = now_.load() + 10s;
  timer_->Fire();
  ASSERT_TRUE(timer_->AwaitWaits(2));
  EXPECT_EQ(timer_->Requested()[1], 7190s) << "the supervisor looks again when the ban ends";
  EXPECT_EQ(Sockets(), 1);

  now_ = now_.load() + 7190s;
  timer_->Fire();
  ASSERT_TRUE(testing::Eventually([&] { return dc->Connected(); }));
  EXPECT_EQ(Sockets(), 2);
  ASSERT_TRUE(dc->Close());
}

TEST_F(ScriptedBridgeTest, SessionTakenByAnotherClientStopsTheSupervisor) {
  auto dc = Make(R"js([{"close":[440,"Stream Errored (conflict)",{"tag":"conflict","attrs":{"type":"replaced"}}]}])js");
  ASSERT_TRUE(dc);
  ASSERT_TRUE(dc->Start(Context()));
  ASSERT_TRUE(testing::Eventually([&] { return dc->StateDetail().find("press Reconnect") != std::string::npos; }));
  EXPECT_EQ(dc->State(), kStateDisconnected);
  EXPECT_TRUE(testing::Eventually([&] { return sink_->Contains(R"("level":"ERROR","msg":"whatsapp: WhatsApp is now open with this number)"); }));
  for (uint64_t i = 1; i <= 3; ++i) {
    ASSERT_TRUE(timer_->AwaitWaits(i));
    now_ = now_.load() + 10s;
    timer_->Fire();
  }
  ASSERT_TRUE(timer_->AwaitWaits(4));
  EXPECT_EQ(Sockets(), 1) << "no redial while another client holds the session";

  // The user closed the other client and asks again.
  ASSERT_TRUE(dc->Reconnect(Context()));
  ASSERT_TRUE(testing::Eventually([&] { return dc->Connected(); }));
  EXPECT_EQ(Sockets(), 2);
  EXPECT_EQ(dc->StateDetail(), "");
  ASSERT_TRUE(dc->Close());
}

// WhatsApp's number query answered without a list (Baileys gives undefined): the check fails, the
// message still goes, and no verdict is cached, where "not on WhatsApp" would stick for a month.
TEST_F(ScriptedBridgeTest, NumberLookupWithoutAListCachesNothing) {
  std::shared_ptr<DeviceClient> dc = Make("[]");
  ASSERT_TRUE(dc);
  ASSERT_TRUE(dc->Start(Context()));
  ASSERT_TRUE(testing::Eventually([&] { return dc->Connected(); }));
  auto check = dc->IsOnWhatsApp(Context(), "919811111111");
  ASSERT_FALSE(check.has_value());
  EXPECT_NE(check.error().message().find("without a list"), std::string::npos) << check.error().message();

  testing::MemoryVerdicts verdicts;
  Sender sender(dc, log_, &verdicts);
  outbox::Item item{.ID = "01X", .Recipient = "919811111111", .Kind = "text", .Text = "Namaste"};
  auto st = sender.Send(Context().WithTimeout(60s), item);
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(item.MessageIDs.size(), 1u);
  EXPECT_EQ(verdicts.stores, 0);
  ASSERT_TRUE(dc->Close());
}

}  // namespace
}  // namespace parlevo::whatsapp
