// The hub server and the spoke's forwarder against each other over real HTTP on 127.0.0.1, with
// a real outbox on the hub.
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/base64.hpp"
#include "base/file.hpp"
#include "base/json.hpp"
#include "base/strings.hpp"
#include "base/time.hpp"
#include "cluster/config.hpp"
#include "cluster/discovery.hpp"
#include "cluster/forwarder.hpp"
#include "cluster/hub.hpp"
#include "cluster/hub_server.hpp"
#include "loopback/server.hpp"
#include "loopback/sign.hpp"
#include "outbox/outbox.hpp"
#include "platform/net.hpp"

namespace parlevo::cluster {
namespace {

namespace fs = std::filesystem;

fs::path FreshDir(std::string_view name) {
  fs::path d = fs::temp_directory_path() / ("cluster_test_" + std::to_string(getpid()) + "_" + std::string(name));
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

void WriteBytes(const fs::path& p, size_t n, char fill = 'x') {
  std::ofstream out(p, std::ios::binary);
  std::string chunk(1 << 20, fill);
  while (n > 0) {
    size_t k = std::min(n, chunk.size());
    out.write(chunk.data(), static_cast<std::streamsize>(k));
    n -= k;
  }
}

TEST(ConfigTest, LoadsNormalFormAndSavesOnlyWhatIsSet) {
  fs::path dir = FreshDir("config");
  Config missing = LoadConfig(dir.string());
  EXPECT_EQ(missing.Mode, "standalone");
  EXPECT_EQ(missing.HubHost, "");

  ASSERT_TRUE(WriteFileAtomic((dir / "cluster.json").string(), R"({"mode":"  HUB ","hub_host":"10.0.0.5"})"));
  Config hub = LoadConfig(dir.string());
  EXPECT_EQ(hub.Mode, "hub");
  EXPECT_EQ(hub.HubHost, "10.0.0.5");

  ASSERT_TRUE(WriteFileAtomic((dir / "cluster.json").string(), "{not json"));
  EXPECT_EQ(LoadConfig(dir.string()).Mode, "standalone");

  ASSERT_TRUE(SaveConfig(dir.string(), {.Mode = " Spoke", .HubHost = "hub-pc", .ClusterSecret = ""}));
  EXPECT_EQ(*ReadFile((dir / "cluster.json").string()), "{\n  \"mode\": \"spoke\",\n  \"hub_host\": \"hub-pc\"\n}");
  EXPECT_EQ(fs::status(dir / "cluster.json").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  fs::remove_all(dir);
}

TEST(HubTest, SanitizeFileNameKeepsOnlyTheLastSafeElement) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"..\\..\\evil.exe", "evil.exe"},
      {"/etc/passwd", "passwd"},
      {"INV 12 Pg 1.pdf", "INV 12 Pg 1.pdf"},
      {"bill<1>.pdf", "bill_1_.pdf"},
      {"r\xc3\xa9sum\xc3\xa9.pdf", "r_sum_.pdf"},
      {"dir/", "dir"},
      {"", "voucher.pdf"},
      {"..", "voucher.pdf"},
      {"a/..", "voucher.pdf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(sanitizeFileName(c.in), c.want);
  }
}

TEST(HubTest, IdentityIsCreatedOnceAndKept) {
  fs::path dir = FreshDir("identity");
  auto first = loadOrCreateHubIdentity(dir.string());
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->Secret.size(), 32u);
  ASSERT_EQ(first->PairingCode.size(), 6u);
  for (char c : first->PairingCode) EXPECT_NE(kPairingAlphabet.find(c), std::string_view::npos);
  auto again = loadOrCreateHubIdentity(dir.string());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Secret, first->Secret);
  EXPECT_EQ(again->PairingCode, first->PairingCode);
  fs::remove_all(dir);
}

TEST(ForwarderTest, NewForwarderChecksTheSecretFirst) {
  EXPECT_EQ(NewForwarder({.Mode = "spoke", .HubHost = "", .ClusterSecret = "zz"}).error().message(),
            "cluster: invalid cluster secret; re-pair with the hub");
  EXPECT_EQ(NewForwarder({.Mode = "spoke", .HubHost = "", .ClusterSecret = ""}).error().message(),
            "cluster: invalid cluster secret; re-pair with the hub");
  EXPECT_EQ(NewForwarder({.Mode = "spoke", .HubHost = "", .ClusterSecret = std::string(64, 'a')}).error().message(),
            "cluster: hub host not configured");
}

// A hub serving on 127.0.0.1 with a clock the test moves, and a forwarder paired with it.
class HubFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = FreshDir(::testing::UnitTest::GetInstance()->current_test_info()->name());
    auto box = outbox::Open((dir_ / "outbox.db").string());
    ASSERT_TRUE(box) << box.error().message();
    box_ = std::move(*box);
    auto clock = now_;
    auto hub = NewHub(dir_.string(), box_.get(), Logger(), [clock] { return *clock; });
    ASSERT_TRUE(hub) << hub.error().message();
    hub_ = *hub;
    server_ = NewHubServer(hub_, {.host = "127.0.0.1", .port = 0});
    ASSERT_TRUE(server_->Start(Logger()));
    port_ = server_->Port();
    auto paired = Pair(Context().WithTimeout(std::chrono::seconds(10)), "127.0.0.1", hub_->PairingCode, port_);
    ASSERT_TRUE(paired) << paired.error().message();
    auto fwd = NewForwarder({.Mode = "spoke", .HubHost = "127.0.0.1", .ClusterSecret = *paired}, port_);
    ASSERT_TRUE(fwd);
    fwd_ = *fwd;
  }
  void TearDown() override {
    server_.reset();
    hub_.reset();
    box_.reset();
    fs::remove_all(dir_);
  }

  httplib::Result Post(const std::string& path, const std::string& body, const httplib::Headers& headers = {}) {
    httplib::Client cli("127.0.0.1", port_);
    // Decoding a 40 MB body takes a while on a busy machine; the forwarder allows 60 s as well.
    cli.set_read_timeout(std::chrono::seconds(60));
    cli.set_write_timeout(std::chrono::seconds(60));
    return cli.Post(path, headers, body, "application/json");
  }
  httplib::Headers SignedBy(std::string_view secret, std::string_view path, std::string_view body) {
    TimePoint t = SystemNow();
    std::string nonce = randomNonce();
    return {{"X-Parlevo-Timestamp", std::to_string(UnixSeconds(t))},
            {"X-Parlevo-Nonce", nonce},
            {"X-Parlevo-Signature", loopback::Sign(secret, "POST", path, nonce, t, body)}};
  }
  outbox::Item MustGet(const std::string& id) {
    auto r = box_->Get(id);
    EXPECT_TRUE(r && *r);
    return r && *r ? **r : outbox::Item{};
  }

  fs::path dir_;
  std::shared_ptr<TimePoint> now_ = std::make_shared<TimePoint>(SystemNow());
  std::unique_ptr<outbox::Outbox> box_;
  std::shared_ptr<Hub> hub_;
  std::unique_ptr<HubServer> server_;
  std::shared_ptr<Forwarder> fwd_;
  int port_ = 0;
};

TEST_F(HubFixture, PairingAcceptsTypedCodeAndThrottlesGuessing) {
  std::string typed = "  " + ASCIILower(hub_->PairingCode) + " ";
  auto ok = Pair(Context(), "127.0.0.1", typed, port_);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(*ok, loopback::HexEncode(hub_->Secret));

  std::string wrong = hub_->PairingCode == "222222" ? "333333" : "222222";
  auto short_code = Post("/api/cluster/pair", R"({"pairing_code":"ABC"})");
  ASSERT_TRUE(short_code);
  EXPECT_EQ(short_code->status, 401);
  EXPECT_EQ(short_code->body, "{\"error\":\"wrong pairing code\"}\n");
  for (int i = 0; i < 4; ++i) {
    auto r = Pair(Context(), "127.0.0.1", wrong, port_);
    EXPECT_EQ(r.error().message(), "cluster: wrong pairing code");
  }
  // The sixth wrong try within the minute is not even compared; neither is the right code now.
  auto sixth = Post("/api/cluster/pair", "{\"pairing_code\":\"" + wrong + "\"}");
  ASSERT_TRUE(sixth);
  EXPECT_EQ(sixth->status, 429);
  EXPECT_EQ(Pair(Context(), "127.0.0.1", hub_->PairingCode, port_).error().message(),
            "cluster: too many pairing attempts; try again in 30 seconds");

  *now_ += std::chrono::seconds(31);
  EXPECT_TRUE(Pair(Context(), "127.0.0.1", hub_->PairingCode, port_));
  auto bad_json = Post("/api/cluster/pair", "code=1");
  ASSERT_TRUE(bad_json);
  EXPECT_EQ(bad_json->status, 400);
}

TEST_F(HubFixture, ForwardsPageFilesIntoOneStagedFolder) {
  fs::path src = dir_ / "tally";
  fs::create_directories(src);
  WriteBytes(src / "INV-12.pdf", 10, 'a');
  WriteBytes(src / "INV-12 Pg 1.pdf", 100, 'b');
  WriteBytes(src / "INV-12 Pg 2.pdf", 200, 'c');
  IngestRequest req{.Recipient = "98765 43210", .Kind = "file_with_text", .Text = "Your bill", .Voucher = "sale",
                    .IdempotencyKey = "k-1"};
  ForwardResult r = fwd_->Forward(Context(), req, (src / "INV-12.pdf").string());
  ASSERT_FALSE(r.error) << r.error->message();
  ASSERT_TRUE(r.response);
  EXPECT_EQ(r.response->Status, "pending");
  outbox::Item item = MustGet(r.response->MessageID);
  EXPECT_EQ(item.Recipient, "919876543210");
  EXPECT_EQ(item.Text, "Your bill");
  fs::path folder(item.FilePath);
  EXPECT_EQ(folder.parent_path(), fs::path(hub_->StagingDir));
  EXPECT_TRUE(folder.filename().string().starts_with("INV-12_")) << folder;
  EXPECT_EQ(fs::file_size(folder / "INV-12 Pg 1.pdf"), 100u);
  EXPECT_EQ(fs::file_size(folder / "INV-12 Pg 2.pdf"), 200u);
  EXPECT_FALSE(fs::exists(folder / "INV-12.pdf"));

  // The same idempotency key reaches the same hub item.
  ForwardResult again = fwd_->Forward(Context(), req, (src / "INV-12.pdf").string());
  ASSERT_TRUE(again.response);
  EXPECT_EQ(again.response->MessageID, r.response->MessageID);

  auto synced = fwd_->SyncStatuses(Context(), {r.response->MessageID, "unknown"});
  ASSERT_TRUE(synced) << synced.error().message();
  ASSERT_EQ(synced->size(), 1u);
  EXPECT_EQ(synced->at(r.response->MessageID).Status, "pending");

  auto stats = fwd_->FetchQueueStats(Context());
  ASSERT_TRUE(stats);
  EXPECT_EQ((*stats)["pending"], 1);
  auto list = fwd_->FetchQueueList(Context());
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0]["id"], r.response->MessageID);
}

TEST_F(HubFixture, StagesHostileNamesInsideTheirOwnFolder) {
  std::string body = EncodeIngestRequest({.Recipient = "9876543210", .Kind = "file", .FileName = "..\\..\\evil.exe",
                                          .FileB64 = base64::Encode("MZ")});
  auto r = Post("/api/cluster/ingest", body, SignedBy(hub_->Secret, "/api/cluster/ingest", body));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  auto resp = DecodeIngestResponse(r->body);
  fs::path staged(MustGet(resp->MessageID).FilePath);
  EXPECT_EQ(staged.filename(), "evil.exe");
  EXPECT_EQ(staged.parent_path().parent_path(), fs::path(hub_->StagingDir));
  EXPECT_EQ(staged.parent_path().filename().string().size(), 16u);
}

TEST_F(HubFixture, RefusesReplaysForeignSecretsAndBadPayloads) {
  const std::string path = "/api/cluster/ingest";
  std::string body = EncodeIngestRequest({.Recipient = "9876543210", .Kind = "text", .Text = "hi"});
  httplib::Headers once = SignedBy(hub_->Secret, path, body);
  ASSERT_EQ(Post(path, body, once)->status, 200);
  auto replay = Post(path, body, once);
  EXPECT_EQ(replay->status, 401);
  EXPECT_EQ(replay->body, "loopback: nonce replay detected\n");
  auto foreign = Post(path, body, SignedBy(std::string(32, 'k'), path, body));
  EXPECT_EQ(foreign->status, 401);
  EXPECT_EQ(foreign->body, "loopback: signature mismatch\n");

  struct Case {
    const char* name;
    IngestRequest req;
    const char* error;
  } cases[] = {
      {"bad kind", {.Recipient = "9876543210", .Kind = "image"}, "invalid kind"},
      {"no payload", {.Recipient = "9876543210", .Kind = "file"}, "file payload required for file sends"},
      {"not base64", {.Recipient = "9876543210", .Kind = "file", .FileB64 = "@@@@"}, "invalid file payload"},
      {"empty file in a set",
       {.Recipient = "9876543210", .Kind = "file", .Files = {{.Name = "a.pdf", .B64 = ""}}},
       "invalid file payload"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string b = EncodeIngestRequest(c.req);
    auto r = Post(path, b, SignedBy(hub_->Secret, path, b));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(DecodeIngestResponse(r->body)->Error, c.error);
  }
  ForwardResult refused = fwd_->Forward(Context(), {.Recipient = "9876543210", .Kind = "image"}, "");
  ASSERT_TRUE(refused.error && refused.response);
  EXPECT_EQ(refused.error->message(), "cluster: hub rejected send (400): invalid kind");
  auto sync = [&](size_t n) {
    std::vector<std::string> ids(n, "x");
    std::string b = json::Encode(json::Ordered{{"ids", ids}});
    return Post("/api/cluster/queue/sync", b, SignedBy(hub_->Secret, "/api/cluster/queue/sync", b))->status;
  };
  EXPECT_EQ(sync(200), 200);
  EXPECT_EQ(sync(201), 400);
}

TEST_F(HubFixture, ThirtyMebibytesPassAndOneByteMoreDoesNot) {
  const size_t limit = 31457280;
  WriteBytes(dir_ / "big.pdf", limit);
  ForwardResult ok = fwd_->Forward(Context(), {.Recipient = "9876543210", .Kind = "file"}, (dir_ / "big.pdf").string());
  ASSERT_FALSE(ok.error) << ok.error->message();
  EXPECT_EQ(fs::file_size(MustGet(ok.response->MessageID).FilePath), limit);

  WriteBytes(dir_ / "bigger.pdf", limit + 1);
  ForwardResult local = fwd_->Forward(Context(), {.Recipient = "9876543210", .Kind = "file"}, (dir_ / "bigger.pdf").string());
  ASSERT_TRUE(local.error);
  EXPECT_EQ(local.error->message(), "cluster: file too large (31457281 bytes)");

  // A spoke that does not check is refused by the hub as well.
  std::string body = EncodeIngestRequest({.Recipient = "9876543210", .Kind = "file", .FileName = "x.pdf",
                                          .FileB64 = base64::Encode(std::string(limit + 1, 'y'))});
  auto r = Post("/api/cluster/ingest", body, SignedBy(hub_->Secret, "/api/cluster/ingest", body));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(DecodeIngestResponse(r->body)->Error, "invalid file payload");
}

TEST_F(HubFixture, SweepKeepsFoldersOfUnsentItems) {
  fs::path staging(hub_->StagingDir);
  auto make = [&](const std::string& name) {
    fs::create_directories(staging / name);
    WriteBytes(staging / name / "a.pdf", 1);
    return staging / name;
  };
  fs::path queued = make("queued_folder");
  fs::path done = make("sent_folder");
  fs::path fresh = make("fresh_folder");
  auto pending = box_->Enqueue({.Recipient = "919876543210", .Kind = "file", .FilePath = (queued / "a.pdf").string()});
  ASSERT_TRUE(pending);
  auto old = std::chrono::file_clock::now() - std::chrono::hours(30);
  for (const fs::path& p : {queued, done}) fs::last_write_time(p, old);

  hub_->SweepStaging(std::chrono::hours(24));
  EXPECT_TRUE(fs::exists(queued));
  EXPECT_FALSE(fs::exists(done));
  EXPECT_TRUE(fs::exists(fresh));

  ASSERT_TRUE(box_->CancelItem(pending->ID));
  hub_->SweepStaging(std::chrono::hours(24));
  EXPECT_FALSE(fs::exists(queued));
}

TEST_F(HubFixture, OnlyTheRealHubProvesTheSecret) {
  EXPECT_TRUE(fwd_->HealthCheck());
  EXPECT_TRUE(fwd_->VerifyHub(Context()));

  // Something else answering the ping on another address cannot prove the secret.
  loopback::Server impostor([](loopback::Request&, loopback::Response& res) {
    res.status = 200;
    res.SetHeader(kProofHeader, std::string(64, '0'));
  });
  ASSERT_TRUE(impostor.Start());
  Forwarder elsewhere("127.0.0.1", fwd_->Secret, impostor.Port());
  EXPECT_TRUE(elsewhere.HealthCheck());
  EXPECT_FALSE(elsewhere.VerifyHub(Context()));

  server_.reset();
  auto down = fwd_->HealthCheck();
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().message().starts_with("hub unreachable: ")) << down.error().message();
}

TEST(DiscoveryTest, AcceptsHubAnnouncementsOnly) {
  // A free port for the listener, so that the test never needs 8378 itself.
  int port = 0;
  for (int p = 38378; p < 38478 && port == 0; ++p)
    if (auto s = platform::BindUdp(p)) port = p;
  ASSERT_NE(port, 0);
  SpokeDiscovery disc(port);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<DiscoveryMessage> heard;
  ASSERT_TRUE(disc.StartDiscovery([&](const DiscoveryMessage& m) {
    std::lock_guard lock(mu);
    heard.push_back(m);
    cv.notify_all();
  }));
  for (const char* text : {R"({"app":"parlevox-hub","version":"1","ip":"10.1.1.1","port":8080,"has_pairing":true})",
                           R"({"app":"other","ip":"10.1.1.2","port":8377})", "not json",
                           R"({"app":"parlevox-hub","version":"2","ip":"10.1.1.3","port":8377,"has_pairing":true,"x":1})"})
    ASSERT_TRUE(platform::SendUdpBroadcast("127.0.0.1", port, text));
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return !heard.empty(); }));
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].IP, "10.1.1.3");
  lock.unlock();
  disc.Stop();
}

}  // namespace
}  // namespace parlevo::cluster
