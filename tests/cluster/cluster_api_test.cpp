// The cluster endpoints and the spoke's forwarding path of the API, against a real hub server on
// 127.0.0.1 with its own outbox.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "base/file.hpp"
#include "base/json.hpp"
#include "cluster/forwarder.hpp"
#include "cluster/hub_server.hpp"
#include "cluster/spool.hpp"
#include "httpapi/state.hpp"
#include "outbox/outbox.hpp"
#include "reminder/engine.hpp"
#include "tally/testing/fake_tally.hpp"

namespace parlevo::httpapi {
namespace {

namespace fs = std::filesystem;

// Drives the spoke's API handler directly in this process, while pairing and forwarded sends
// travel over a real connection to the hub server. A request enters through Call, and the tests
// then look at both outboxes, the spool directory and cluster.json to see where a message ended
// up. The tests go on changing state_ after SetUp has built handler_ from it, and count on the
// next call seeing the change. A test takes the hub away by resetting server_; hub_box_ stays
// open, so what the hub had stored can still be read afterwards.
class ClusterAPITest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("cluster_api_" + std::to_string(getpid()) + "_" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // The process ID and test name keep parallel runs apart; clearing first matters because a
    // process ID can come round again after a run that never reached TearDown.
    fs::remove_all(root_);
    fs::create_directories(root_ / "hub");
    fs::create_directories(root_ / "spoke");
    auto hub_box = outbox::Open((root_ / "hub" / "outbox.db").string());
    auto spoke_box = outbox::Open((root_ / "spoke" / "outbox.db").string());
    // Checked before either result is dereferenced. A fatal failure here skips the test body but
    // not TearDown, which therefore has to work with a null server_.
    ASSERT_TRUE(hub_box && spoke_box);
    hub_box_ = std::move(*hub_box);
    spoke_box_ = std::move(*spoke_box);
    auto hub = cluster::NewHub((root_ / "hub").string(), hub_box_.get(), Logger());
    ASSERT_TRUE(hub);
    hub_ = *hub;
    // Port 0 lets the system pick a free port, so the real number can be read from Port() only
    // after Start, and is handed to the spoke below.
    server_ = cluster::NewHubServer(hub_, {.host = "127.0.0.1", .port = 0});
    ASSERT_TRUE(server_->Start(Logger()));

    // A bare pointer: spoke_box_ keeps the ownership, so a test that replaces the outbox must set
    // this again.
    state_.Outbox = spoke_box_.get();
    state_.DataDir = (root_ / "spoke").string();
    state_.ClusterHubPort = server_->Port();
    handler_ = Routes(state_);
  }
  void TearDown() override {
    // The server goes before the directory that its hub and outbox live in.
    server_.reset();
    fs::remove_all(root_);
  }

  struct Reply {
    int status;
    json::Json body;
  };
  Reply Call(std::string method, std::string path, std::string body = "") {
    loopback::Request req{.method = std::move(method), .path = std::move(path), .body = std::move(body)};
    loopback::Response res;
    handler_(req, res);
    auto j = json::Parse(res.body);
    // A reply that is not JSON is kept as a JSON string, so that a failed check can still print it
    // with dump().
    return {res.status, j ? *j : json::Json(res.body)};
  }
  // Sends all three fields whatever the mode; hub and standalone requests pass the host and code
  // as empty strings.
  Reply Mode(std::string_view mode, std::string_view host, std::string_view code) {
    return Call("POST", "/api/cluster/mode",
                json::Encode(json::Json{{"mode", mode}, {"hub_host", host}, {"pairing_code", code}}));
  }
  // Reads the file anew on each call, so it shows what was saved rather than what state_ holds.
  // Call it only after a mode change has succeeded: before that there is no file, and both results
  // are dereferenced without a check.
  json::Json FileConfig() { return *json::Parse(*ReadFile((root_ / "spoke" / "cluster.json").string())); }

  fs::path root_;
  // Declared ahead of the members that use them: destruction runs in reverse order, so handler_,
  // state_ and server_ are gone before the outboxes close.
  std::unique_ptr<outbox::Outbox> hub_box_, spoke_box_;
  std::shared_ptr<cluster::Hub> hub_;
  std::unique_ptr<cluster::HubServer> server_;
  State state_;
  loopback::Handler handler_;
};

TEST_F(ClusterAPITest, ConfigShowsPairingCodeAndTheHubLastHeard) {
  Reply r = Call("GET", "/api/cluster/config");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body["mode"], "standalone");
  EXPECT_EQ(r.body["hub_host"], "");
  // Still 8377, although the fixture gave state_ the port the system picked: this field does not
  // report ClusterHubPort.
  EXPECT_EQ(r.body["hub_port"], 8377);
  EXPECT_EQ(r.body["pairing_code"].get<std::string>().size(), 6u);
  // With no hub heard yet the key is left out altogether, not sent as null or an empty object.
  EXPECT_FALSE(r.body.contains("discovered_hub"));
  EXPECT_FALSE(r.body.contains("success"));
  EXPECT_TRUE(fs::exists(root_ / "spoke" / "hub_secret.json"));

  state_.SetDiscoveredHub({.App = "parlevox-hub", .IP = "198.18.0.9", .Port = 8377});
  // The whole object is compared, so the App name of the announcement must not show up in the
  // reply.
  EXPECT_EQ(Call("GET", "/api/cluster/config").body["discovered_hub"], (json::Json{{"ip", "198.18.0.9"}, {"port", 8377}}));
}

// A host of one blank counts as missing. WRONG1 is six characters long like a real code, so it is
// not its length that gets it refused, and the failed pairing comes back as 502 where malformed
// requests get 400.
TEST_F(ClusterAPITest, ModeRequestsThatChangeNothing) {
  struct Case {
    const char* name;
    std::string body;
    int status;
    const char* error;
  } cases[] = {
      {"spoke without host", R"({"mode":"spoke","hub_host":" ","pairing_code":"ABCDEF"})", 400,
       "hub_host and pairing_code are required for spoke mode"},
      {"unknown mode", R"({"mode":"server","hub_host":"","pairing_code":""})", 400, "mode must be standalone, hub, or spoke"},
      {"wrong code", R"({"mode":"spoke","hub_host":"127.0.0.1","pairing_code":"WRONG1"})", 502, "cluster: wrong pairing code"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = Call("POST", "/api/cluster/mode", c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body["error"], c.error);
  }
  // The same request without "x" is a valid switch to hub mode, so the unknown field alone causes
  // the 400.
  Reply extra = Call("POST", "/api/cluster/mode", R"({"mode":"hub","hub_host":"","pairing_code":"","x":1})");
  EXPECT_EQ(extra.status, 400);
  // Looked at once, after all four requests: if one of them had saved anything, it would show
  // here.
  EXPECT_FALSE(fs::exists(root_ / "spoke" / "cluster.json"));
  EXPECT_EQ(state_.ClusterMode(), "standalone");
}

TEST_F(ClusterAPITest, SpokeForwardsTracksAndKeepsItsSecretUntilStandalone) {
  // The blanks around the host are deliberate: the saved hub_host below must come out trimmed.
  Reply paired = Mode("spoke", " 127.0.0.1 ", hub_->PairingCode);
  ASSERT_EQ(paired.status, 200) << paired.body.dump();
  EXPECT_EQ(paired.body["mode"], "spoke");
  EXPECT_EQ(paired.body["restart_required"], true);  // no service hook in this test
  EXPECT_EQ(FileConfig()["hub_host"], "127.0.0.1");
  // The forwarder is in place as soon as the mode call returns, even though the reply asks for a
  // restart.
  ASSERT_NE(state_.ClusterForwarder(), nullptr);
  // Compared as a whole, which also proves that hub_waiting_note is absent while nothing waits.
  EXPECT_EQ(Call("GET", "/api/cluster/status").body,
            (json::Json{{"mode", "spoke"}, {"hub_host", "127.0.0.1"}, {"hub_connected", true}, {"last_error", ""},
                        {"hub_waiting", 0}, {"hub_waiting_since", ""}}));

  Reply sent = Call("POST", "/api/send-message", R"({"recipient":"9876543210","message":"Payment received"})");
  ASSERT_EQ(sent.status, 200) << sent.body.dump();
  const std::string id = sent.body["message_id"];
  auto on_hub = hub_box_->Get(id);
  // Two layers to check: the outer result says whether the lookup worked, the inner one whether an
  // item with this ID exists.
  ASSERT_TRUE(on_hub && *on_hub);
  EXPECT_EQ((*on_hub)->Text, "Payment received");
  auto copy = spoke_box_->Get(id);
  ASSERT_TRUE(copy && *copy);
  EXPECT_TRUE((*copy)->Forwarded);
  EXPECT_EQ((*copy)->Status, "pending");
  // The message now sits in both outboxes and still counts as one: the spoke does not add its copy
  // to the hub's figure.
  EXPECT_EQ(Call("GET", "/api/queue/stats").body["pending"], 1);
  EXPECT_EQ(Call("GET", "/api/queue/list").body["items"][0]["id"], id);

  // Hub mode drops the forwarder but keeps the host and secret in the file; the exact comparison
  // after the switch to standalone shows that this is the step that erases them.
  ASSERT_EQ(Mode("hub", "", "").status, 200);
  EXPECT_EQ(FileConfig()["hub_host"], "127.0.0.1");
  EXPECT_TRUE(FileConfig().contains("cluster_secret"));
  EXPECT_EQ(state_.ClusterForwarder(), nullptr);
  ASSERT_EQ(Mode("standalone", "", "").status, 200);
  EXPECT_EQ(FileConfig(), (json::Json{{"mode", "standalone"}}));
}

// No ClusterSpool is set here, so a send the hub cannot take has nowhere to wait and must fail.
// With a spool the same situation answers 200, as the next test shows.
TEST_F(ClusterAPITest, SpokeWithHubDownQueuesNothing) {
  ASSERT_EQ(Mode("spoke", "127.0.0.1", hub_->PairingCode).status, 200);
  // Only after pairing, which needs the hub to answer.
  server_.reset();
  Reply r = Call("POST", "/api/send-message", R"({"recipient":"9876543210","message":"Hello"})");
  EXPECT_EQ(r.status, 500);
  // Only the start is compared, since what follows is the detail of the failed connection.
  EXPECT_TRUE(r.body["error"].get<std::string>().starts_with("could not queue message: cluster: hub unreachable at 127.0.0.1: "))
      << r.body.dump();
  auto items = spoke_box_->List(0);
  ASSERT_TRUE(items);
  EXPECT_TRUE(items->empty());
  Reply status = Call("GET", "/api/cluster/status");
  EXPECT_EQ(status.body["hub_connected"], false);
  EXPECT_TRUE(status.body["last_error"].get<std::string>().starts_with("hub unreachable: "));
  // The hub's counts are not there to show, so the spoke shows its own.
  EXPECT_EQ(Call("GET", "/api/queue/stats").body["pending"], 0);
}


// The spoke stores its copy while the hub takes the send, under the ID it proposes. When the hub
// gives another (this spoke's clock is an hour off), or does not answer, the copy goes: each send
// leaves one copy, under the hub's ID, and a send held for the hub none yet.
TEST_F(ClusterAPITest, EachSendLeavesOneCopyUnderTheHubsID) {
  // Closes the first handle before the same file is opened again with the slow clock.
  // state_.Outbox points at nothing valid until it is set again below.
  spoke_box_.reset();
  auto skewed = outbox::Open((root_ / "spoke" / "outbox.db").string(), Logger(),
                             [] { return SystemNow() - std::chrono::hours(1); });
  ASSERT_TRUE(skewed);
  spoke_box_ = std::move(*skewed);
  state_.Outbox = spoke_box_.get();
  state_.ClusterSpool = std::make_shared<cluster::Spool>((root_ / "spoke" / "spool").string());
  fs::create_directories(root_ / "spoke" / "spool");
  ASSERT_EQ(Mode("spoke", "127.0.0.1", hub_->PairingCode).status, 200);

  const std::string keyed = R"({"recipient":"9876543210","message":"Bill 7","idempotency_key":"bill-7"})";
  Reply first = Call("POST", "/api/send-message", keyed);
  Reply again = Call("POST", "/api/send-message", keyed);
  Reply other = Call("POST", "/api/send-message", R"({"recipient":"9876543210","message":"Bill 8"})");
  ASSERT_EQ(first.status, 200) << first.body.dump();
  EXPECT_EQ(again.body["message_id"], first.body["message_id"]);
  std::set<std::string> copies;
  // Kept in a named vector because looping straight over List(0).value() would leave the loop with
  // a reference into a temporary that is already destroyed.
  const std::vector<outbox::Item> listed = spoke_box_->List(0).value();
  for (const auto& it : listed) copies.insert(it.ID);
  // Three sends but two IDs: the repeated key "bill-7" got the first send's ID back and added no
  // copy.
  EXPECT_EQ(copies, (std::set<std::string>{first.body["message_id"], other.body["message_id"]}));
  for (const std::string& id : copies) EXPECT_TRUE(hub_box_->Get(id).value()) << id;

  server_.reset();
  Reply held = Call("POST", "/api/send-message", R"({"recipient":"9876543210","message":"Bill 9"})");
  ASSERT_EQ(held.status, 200) << held.body.dump();
  EXPECT_EQ(held.body["status"], cluster::kStatusWaitingForHub);
  // Bill 7 and Bill 8; the held Bill 9 is in the spool and not in the outbox.
  EXPECT_EQ(spoke_box_->List(0)->size(), 2u);
}

// Reminders a spoke makes from its own Tally are sent by the hub's WhatsApp, like its vouchers:
// queued there once per number and day, statement included, and held by the spoke while the hub
// is away.
TEST_F(ClusterAPITest, SpokeRemindersAreQueuedAtTheHubOnce) {
  tally::testing::FakeTally tally;
  state_.ClusterSpool = std::make_shared<cluster::Spool>((root_ / "spoke" / "spool").string());
  fs::create_directories(root_ / "spoke" / "spool");
  auto engine = reminder::NewEngine(state_.DataDir, spoke_box_.get());
  engine->TallyPingTimeout = engine->TallyRequestTimeout = std::chrono::milliseconds(2000);
  state_.Reminders = engine;
  // Connects the engine to the forwarding path, so Reminders must be set first. It runs before the
  // switch to spoke mode, and the scans below must follow the mode chosen later.
  state_.WireReminders();
  reminder::Config cfg = reminder::DefaultConfig();
  cfg.Enabled = true;
  cfg.TallyHost = "127.0.0.1";
  cfg.TallyPort = tally.port();
  cfg.SendAsPDF = true;
  cfg.FrequencyDays = 0;  // every scan tries again: only the idempotency key holds them back
  ASSERT_TRUE(engine->SaveConfig(cfg));
  ASSERT_EQ(Mode("spoke", "127.0.0.1", hub_->PairingCode).status, 200);

  // Counts by voucher type whatever the status, so canceled reminders still appear in it as
  // "dead".
  auto reminders_at_hub = [&] {
    std::vector<outbox::Item> out;
    const std::vector<outbox::Item> all = hub_box_->List(0).value();
    for (const auto& i : all)
      if (i.Voucher == "reminder") out.push_back(i);
    return out;
  };
  // The -1 stands for a failed scan, which would otherwise be hard to tell from a scan that queued
  // nothing and returned 0.
  EXPECT_EQ(engine->ScanAndQueue(Context()).value_or(-1), 3);
  EXPECT_EQ(engine->ScanAndQueue(Context()).value_or(-1), 0);  // the same day: nothing new
  std::vector<outbox::Item> at_hub = reminders_at_hub();
  ASSERT_EQ(at_hub.size(), 3u);
  for (const auto& item : at_hub) {
    SCOPED_TRACE(item.Recipient);
    EXPECT_EQ(item.Kind, "file_with_text");
    // The path comes from the hub's item, so this reads the statement as the hub will send it. An
    // unreadable file gives "" and fails the check.
    EXPECT_TRUE(ReadFile(item.FilePath).value_or("").starts_with("%PDF")) << item.FilePath;
    auto copy = spoke_box_->Get(item.ID);
    ASSERT_TRUE(copy && *copy);
    EXPECT_TRUE((*copy)->Forwarded);
  }
  const std::vector<outbox::Item> on_spoke = spoke_box_->List(0).value();
  for (const auto& item : on_spoke) EXPECT_TRUE(item.Forwarded) << item.ID;  // none to send here
  EXPECT_EQ(on_spoke.size(), 3u);
  EXPECT_EQ(engine->GetHistory(0).value().size(), 3u);

  // Cancelling the reminder queue on the spoke reaches the hub's copies.
  Reply canceled = Call("POST", "/api/reminders/cancel-queue");
  EXPECT_EQ(canceled.status, 200) << canceled.body.dump();
  // Each reminder exists in both outboxes, six items in all, yet the count is 3: a message and its
  // copy are one cancellation.
  EXPECT_EQ(canceled.body["canceled"], 3) << canceled.body.dump();
  for (const auto& item : reminders_at_hub()) EXPECT_EQ(item.Status, "dead");

  // The next day with the hub away: each number's reminder waits on the spoke, once.
  engine->Now = [] { return SystemNow() + std::chrono::hours(24); };
  server_.reset();
  EXPECT_EQ(engine->ScanAndQueue(Context()).value_or(-1), 3);
  // The hub cannot be asked now, so the repeat has to be recognized on the spoke from what it
  // already holds.
  EXPECT_EQ(engine->ScanAndQueue(Context()).value_or(-1), 0);
  EXPECT_EQ(state_.ClusterSpool->Names().size(), 3u);
  EXPECT_EQ(reminders_at_hub().size(), 3u);
  // The queue list shows them first, newest first, as waiting for the hub.
  Reply list = Call("GET", "/api/queue/list");
  ASSERT_EQ(list.status, 200);
  // Three held in the spool plus the three canceled copies in the spoke's outbox.
  ASSERT_EQ(list.body["items"].size(), 6u) << list.body.dump();
  const std::vector<std::string> names = state_.ClusterSpool->Names();
  for (size_t i = 0; i < 3; ++i) {
    const json::Json& e = list.body["items"][i];
    // Names() runs from oldest to newest and the list the other way round: entry 0 is names[2],
    // entry 2 is names[0].
    EXPECT_EQ(e["id"], names[2 - i]);
    EXPECT_EQ(e["status"], "waiting for the hub");
    EXPECT_EQ(e["voucher"], "reminder");
    EXPECT_EQ(e["kind"], "file_with_text");
    EXPECT_TRUE(e["text"].get<std::string>().starts_with("Dear ")) << e.dump();
    EXPECT_TRUE(e["created_at"].get<std::string>().size() > 0);
  }
  EXPECT_EQ(list.body["items"][3]["status"], "dead");  // the canceled copies of the day before

  // This PC leaves spoke mode: the waiting reminders stay, listed, said so, and can be cancelled.
  ASSERT_EQ(Mode("standalone", "", "").status, 200);
  Reply status = Call("GET", "/api/cluster/status");
  EXPECT_EQ(status.body["hub_waiting"], 3);
  EXPECT_EQ(status.body["hub_waiting_note"],
            "3 messages from when this PC was a spoke are kept on this PC. They go to the Hub PC by themselves when "
            "this PC is a spoke again; to drop them, cancel them in Activity.");
  EXPECT_EQ(Call("GET", "/api/queue/list").body["items"][0]["status"], "waiting for the hub");
  // A held send has no hub ID yet, so its spool name serves as the item ID in the path.
  Reply cancel = Call("POST", "/api/queue/item/" + names[0] + "/cancel");
  EXPECT_EQ(cancel.status, 200) << cancel.body.dump();
  EXPECT_EQ(cancel.body["message"], "Canceled before it reached the hub");
  EXPECT_EQ(Call("GET", "/api/cluster/status").body["hub_waiting"], 2);

  // Cancel-all drops the kept sends of its voucher type with this PC's own items, and counts both.
  ASSERT_TRUE(spoke_box_->Enqueue({.Recipient = "919800000009", .Kind = "text", .Text = "own", .Voucher = "sale"}));
  Reply other_type = Call("POST", "/api/queue/cancel", R"({"voucher":"sale"})");
  // Just the "sale" item: the two reminders still held are of another type and stay.
  EXPECT_EQ(other_type.body, (json::Json{{"success", true}, {"canceled", 1}}));
  EXPECT_EQ(state_.ClusterSpool->Names().size(), 2u);
  ASSERT_TRUE(spoke_box_->Enqueue({.Recipient = "919800000008", .Kind = "text", .Text = "own", .Voucher = "sale"}));
  Reply all = Call("POST", "/api/queue/cancel");
  // Without a voucher type everything goes: one "sale" item from the outbox and two held reminders
  // make 3.
  EXPECT_EQ(all.body, (json::Json{{"success", true}, {"canceled", 3}}));
  EXPECT_TRUE(state_.ClusterSpool->Names().empty());
  EXPECT_EQ(Call("GET", "/api/cluster/status").body["hub_waiting"], 0);
  EXPECT_EQ(spoke_box_->Stats()->Pending, 0);
}

}  // namespace
}  // namespace parlevo::httpapi
