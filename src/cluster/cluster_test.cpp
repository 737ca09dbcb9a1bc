// The hub server and the spoke's forwarder against each other over real HTTP on 127.0.0.1, with
// a real outbox on the hub.
#include <gtest/gtest.h>
#include <httplib.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "base/base64.hpp"
#include "base/file.hpp"
#include "base/json.hpp"
#include "base/strings.hpp"
#include "base/time.hpp"
#include "base/ulid.hpp"
#include "cluster/config.hpp"
#include "cluster/discovery.hpp"
#include "cluster/forwarder.hpp"
#include "cluster/hub.hpp"
#include "cluster/hub_server.hpp"
#include "cluster/wire.hpp"
#include "loopback/server.hpp"
#include "loopback/sign.hpp"
#include "outbox/outbox.hpp"
#include "platform/net.hpp"

namespace parlevo::cluster {
namespace {

namespace fs = std::filesystem;

// The name holds the process ID and the caller's text, so two test processes running at once do
// not share a folder: process 4711 gets cluster_test_4711_config for "config". Whatever an earlier
// process with the same ID left there is deleted first. The caller removes the folder at the end.
fs::path FreshDir(std::string_view name) {
  fs::path d = fs::temp_directory_path() / ("cluster_test_" + std::to_string(getpid()) + "_" + std::string(name));
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

// Replaces p with n copies of fill, written in pieces of at most 1 MiB so that a 30 MiB file needs
// no 30 MiB string: 31457281 bytes become thirty full pieces and one of a single byte. With n of 0
// the file is created empty. The stream closes on return, so the next reader sees all of it.
void WriteBytes(const fs::path& p, size_t n, char fill = 'x') {
  std::ofstream out(p, std::ios::binary);
  std::string chunk(1 << 20, fill);
  while (n > 0) {
    size_t k = std::min(n, chunk.size());
    out.write(chunk.data(), static_cast<std::streamsize>(k));
    n -= k;
  }
}

// Raw TCP from a chosen loopback address, so that a test can be "another PC" on the LAN.
int Dial(const std::string& from, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, so the system picks a free source port; just the address is chosen.
  // Binding before connect is what makes the server see this address as the peer, which the tests
  // of per-address limits depend on.
  sockaddr_in local{.sin_family = AF_INET};
  ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
  sockaddr_in to{.sin_family = AF_INET, .sin_port = htons(static_cast<uint16_t>(port))};
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  // The caller owns the descriptor and has to close it.
  return fd;
}

// What the server sends until it closes, or until `wait` passes without a byte.
std::string ReadAll(int fd, std::chrono::milliseconds wait = std::chrono::seconds(10)) {
  std::string out;
  char buf[4096];
  for (;;) {
    pollfd p{.fd = fd, .events = POLLIN};
    // The wait applies to each poll, not to the whole read, so a slow but steady answer is read to
    // its end. A timeout and a poll error both end the loop, and the caller gets what came so far,
    // perhaps nothing.
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Sends the request text and returns the whole answer; the connection is closed after.
std::string Exchange(const std::string& from, int port, const std::string& request) {
  int fd = Dial(from, port);
  // Returned as text and not as a failure, so that a caller comparing the answer with a status
  // line fails and shows this reason.
  if (fd < 0) return "dial failed";
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  // A server that keeps the connection open makes this wait out the ten silent seconds of ReadAll;
  // a request that asks for the connection to be closed avoids that.
  std::string got = ReadAll(fd);
  ::close(fd);
  return got;
}

// Passes bytes both ways between each accepted connection and the target port: a relay on the
// LAN that holds no secret.
class Relay {
 public:
  explicit Relay(int target) : target_(target) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{.sin_family = AF_INET};
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener_, 16);
    // The socket was bound to port 0, so the port the system chose has to be read back. It is
    // known, and the socket is listening, before the thread starts: a client that connects at once
    // waits in the backlog until the thread accepts it.
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        pollfd p{.fd = listener_, .events = POLLIN};
        // The short timeout lets the loop look at the stop token about ten times a second; a
        // blocking accept would keep the destructor waiting for one more client.
        if (::poll(&p, 1, 100) <= 0) continue;
        int in = ::accept(listener_, nullptr, nullptr);
        int out = Dial("127.0.0.1", target_);
        ++relayed;
        // One connection is relayed at a time, until an end closes, a transfer fails or five
        // seconds pass without traffic. The stop token is not looked at in here, so a stop takes
        // effect after the current connection.
        for (;;) {
          pollfd ps[2] = {{.fd = in, .events = POLLIN}, {.fd = out, .events = POLLIN}};
          if (::poll(ps, 2, 5000) <= 0) break;
          char buf[65536];
          bool done = false;
          for (int k = 0; k < 2; ++k) {
            // A hang-up counts as readable, so that recv then returns 0 and ends the relay of this
            // connection; skipping it would make poll return at once again and again.
            if (!(ps[k].revents & (POLLIN | POLLHUP))) continue;
            ssize_t n = ::recv(ps[k].fd, buf, sizeof buf, 0);
            // ps[1 - k] is the opposite end: what the client sent (k = 0) goes to the target, and
            // what the target sent (k = 1) goes to the client. A send that takes fewer bytes than
            // were read ends the connection, as the rest would be lost.
            if (n <= 0 || ::send(ps[1 - k].fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) done = true;
          }
          if (done) break;
        }
        ::close(in);
        ::close(out);
      }
    });
  }
  // The thread is joined before the listener is closed. Left to the jthread's own destructor, the
  // join would come after the close, and the thread could poll a descriptor number that no longer
  // belongs to it.
  ~Relay() {
    thread_.request_stop();
    thread_.join();
    ::close(listener_);
  }
  int Port() const { return port_; }
  // Connections accepted so far, counted before a byte is passed on. Atomic because the relay
  // thread writes it while the test thread reads it.
  std::atomic<int> relayed{0};

 private:
  int target_, listener_ = -1, port_ = 0;
  std::jthread thread_;
};

// Loading trims and lower-cases the mode, so "  HUB " becomes "hub", and falls back to
// "standalone" both for a missing file and for one that is not JSON. Saving applies the same
// normal form before it writes.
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
  // The whole text is compared, which fixes the key order, the two-space indent and the missing
  // final newline. The empty secret and the spoke ID that was not set must not appear as keys.
  EXPECT_EQ(*ReadFile((dir / "cluster.json").string()), "{\n  \"mode\": \"spoke\",\n  \"hub_host\": \"hub-pc\"\n}");
  // The file can hold the cluster secret, so its mode must be exactly 0600. Masking with
  // perms::all and comparing for equality also catches a group or other bit that is set in
  // addition.
  EXPECT_EQ(fs::status(dir / "cluster.json").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  fs::remove_all(dir);
}

// Both kinds of slash separate elements, whatever system the hub runs on. Each refused character
// becomes one underscore, so the three-byte direction override gives one and two invalid bytes
// give two. A Windows device name is recognised by the part before the first dot in either case,
// hence "_Com1.tar.gz", while "CONSOLE" passes. A name with nothing usable left becomes
// "voucher.pdf".
TEST(HubTest, SanitizeFileNameKeepsOnlyTheLastSafeElement) {
  // The limit is 200 bytes with the extension kept: 304 bytes are cut to 196 letters plus ".pdf".
  // For the three-byte characters below, 196 bytes hold 65 whole ones, so 195 bytes plus ".pdf"
  // remain, 199 in all.
  const std::string long_name = std::string(300, 'a') + ".pdf";
  // 250 three-byte characters: the cut falls inside one and must not split it.
  std::string long_hindi;
  for (int i = 0; i < 250; ++i) long_hindi += "\xe0\xa4\xac";
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"..\\..\\evil.exe", "evil.exe"},
      {"/etc/passwd", "passwd"},
      {"INV 12 Pg 1.pdf", "INV 12 Pg 1.pdf"},
      {"bill<1>.pdf", "bill_1_.pdf"},
      {"r\xc3\xa9sum\xc3\xa9.pdf", "r\xc3\xa9sum\xc3\xa9.pdf"},
      {"\xe0\xa4\xac\xe0\xa4\xbf\xe0\xa4\xb2.pdf", "\xe0\xa4\xac\xe0\xa4\xbf\xe0\xa4\xb2.pdf"},  // Devanagari, marks included
      {"bill\xe2\x80\xae" "fdp.exe", "bill_fdp.exe"},  // a direction override
      {"bad\xff\xfe.pdf", "bad__.pdf"},
      {"CON.pdf", "_CON.pdf"},
      {"nul", "_nul"},
      {"Com1.tar.gz", "_Com1.tar.gz"},
      {"CONSOLE.pdf", "CONSOLE.pdf"},
      {"a.pdf. . ", "a.pdf"},
      {long_name, std::string(196, 'a') + ".pdf"},
      {long_hindi + ".pdf", long_hindi.substr(0, 195) + ".pdf"},
      {"dir/", "dir"},
      {"", "voucher.pdf"},
      {"..", "voucher.pdf"},
      {"a/..", "voucher.pdf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(sanitizeFileName(c.in), c.want);
  }
  // The set carries the names already given out from one call to the next. They are compared
  // without regard to case, since Windows treats such names as one file: "SAME.pdf" finds both
  // "same.pdf" and "same_2.pdf" taken and becomes "SAME_3.pdf". The later genuine "same_2.pdf"
  // then has to give way as well and becomes "same_2_2.pdf".
  std::set<std::string> used;
  std::vector<std::string> got;
  for (const char* n : {"same.pdf", "same.pdf", "SAME.pdf", "same_2.pdf", "README"})
    got.push_back(uniqueFileName(n, &used));
  EXPECT_EQ(got, (std::vector<std::string>{"same.pdf", "same_2.pdf", "SAME_3.pdf", "same_2_2.pdf", "README"}));
}

// Long strings are lifted out of an ingest body before its JSON is read; whatever their content,
// the record must come out as a plain JSON reading gives it.
TEST(WireTest, LongStringsDecodeAsTheJSONSays) {
  // 9000 bytes encode to exactly 12000 base64 characters without padding.
  const std::string b64 = base64::Encode(std::string(9000, '\x7f'));
  const std::string plain(5000, 'a');
  // The cases aim at finding where a long string ends. After "\\" the quote does close the string,
  // although the byte before it is a backslash; after "\" it does not. The last case puts text
  // shaped like an internal marker into a short field, which must come back unchanged and not be
  // swapped for the long text.
  struct Case {
    const char* name;
    std::string body;
  } cases[] = {
      {"one file", R"({"recipient":"9876543210","kind":"file","file_name":"a.pdf","file_b64":")" + b64 + R"("})"},
      {"two files and escaped neighbours",
       R"({"recipient":"9876543210","kind":"file_with_text","text":"Line\n\"quoted\" \u20b9 \\","files":[{"name":"x\\y.pdf","b64":")" +
           b64 + R"("},{"name":"b.pdf","b64":")" + b64 + R"("}]})"},
      {"long text, plain", R"({"recipient":"1","kind":"text","text":")" + plain + R"("})"},
      {"long text with an escape at its end", R"({"recipient":"1","kind":"text","text":")" + plain + R"(\\"})"},
      {"long text with a quote inside", R"({"recipient":"1","kind":"text","text":")" + plain + R"(\"x"})"},
      {"a string that looks like a marker", R"({"recipient":"\u0000pvx-lifted:0","kind":"text","text":")" + plain + R"("})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = DecodeIngestRequest(c.body);
    ASSERT_TRUE(got) << got.error().message();
    // The reference is an ordinary parse of the same body. A key that is absent reads as an empty
    // string here, which is also what the decoded record must hold, so the same checks serve each
    // case.
    json::Json want = *json::Parse(c.body);
    EXPECT_EQ(got->Text, want.value("text", ""));
    EXPECT_EQ(got->FileB64, want.value("file_b64", ""));
    ASSERT_EQ(got->Files.size(), want.contains("files") ? want["files"].size() : 0u);
    for (size_t i = 0; i < got->Files.size(); ++i) {
      EXPECT_EQ(got->Files[i].Name, want["files"][i]["name"]);
      EXPECT_EQ(got->Files[i].B64, want["files"][i]["b64"]);
    }
    EXPECT_EQ(got->Recipient, want["recipient"]);
  }
  EXPECT_FALSE(DecodeIngestRequest(R"({"recipient":"1","kind":"text","text":")" + plain));  // never ends
  // Here the long string does close, but the object around it does not: the body ends after a
  // comma. Finding the string's end must not hide an error in the rest of the JSON.
  EXPECT_FALSE(DecodeIngestRequest(R"({"recipient":"1","kind":"text","text":")" + plain + R"(",)"));
}

TEST(HubTest, IdentityIsCreatedOnceAndKept) {
  fs::path dir = FreshDir("identity");
  auto first = loadOrCreateHubIdentity(dir.string());
  ASSERT_TRUE(first) << first.error().message();
  // These are 32 raw bytes; a spoke receives them as 64 hex digits.
  EXPECT_EQ(first->Secret.size(), 32u);
  ASSERT_EQ(first->PairingCode.size(), 6u);
  for (char c : first->PairingCode) EXPECT_NE(kPairingAlphabet.find(c), std::string_view::npos);
  // The second call must read what the first one stored. A new secret at each start would shut out
  // the spokes already paired.
  auto again = loadOrCreateHubIdentity(dir.string());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Secret, first->Secret);
  EXPECT_EQ(again->PairingCode, first->PairingCode);
  fs::remove_all(dir);
}

// The host is empty in all three, so the message shows which check came first. "zz" and the empty
// text fail as secrets; 64 times 'a' is valid hex for 32 bytes, and then the missing host is
// reported.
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
  // Builds from the bottom up: the outbox, the hub over it, the server over the hub, then a real
  // pairing over HTTP whose result configures the forwarder. Each step needs the one before, so a
  // failed ASSERT ends the set-up, and the test body does not run.
  void SetUp() override {
    dir_ = FreshDir(::testing::UnitTest::GetInstance()->current_test_info()->name());
    auto box = outbox::Open((dir_ / "outbox.db").string());
    ASSERT_TRUE(box) << box.error().message();
    box_ = std::move(*box);
    // The lambda below holds its own copy of the shared pointer, so it reads the same time point
    // that the tests move through *now_. The hub's time stands still until a test changes it.
    auto clock = now_;
    auto hub = NewHub(dir_.string(), box_.get(), Logger(), [clock] { return *clock; });
    ASSERT_TRUE(hub) << hub.error().message();
    hub_ = *hub;
    server_ = NewHubServer(hub_, {.host = "127.0.0.1", .port = 0});
    ASSERT_TRUE(server_->Start(Logger()));
    // The server was given port 0, so the real port is known after Start and not before.
    port_ = server_->Port();
    auto paired = Pair(Context().WithTimeout(std::chrono::seconds(10)), "127.0.0.1", hub_->PairingCode, port_);
    ASSERT_TRUE(paired) << paired.error().message();
    auto fwd = NewForwarder(
        {.Mode = "spoke", .HubHost = "127.0.0.1", .ClusterSecret = paired->Secret, .SpokeID = paired->SpokeID}, port_);
    ASSERT_TRUE(fwd);
    fwd_ = *fwd;
  }
  // The server goes first because its handlers use the hub, then the hub because it was given a
  // plain pointer to the outbox. The folder is deleted last, once the database in it is closed. A
  // test that already reset server_ does no harm, as resetting a null pointer does nothing.
  void TearDown() override {
    server_.reset();
    hub_.reset();
    box_.reset();
    fs::remove_all(dir_);
  }

  // Makes a new client, and so a new connection, for each call. The result is false when no answer
  // came at all; an HTTP error status still counts as a result.
  httplib::Result Post(const std::string& path, const std::string& body, const httplib::Headers& headers = {}) {
    httplib::Client cli("127.0.0.1", port_);
    // Decoding a 40 MB body takes a while on a busy machine; the forwarder allows 60 s as well.
    cli.set_read_timeout(std::chrono::seconds(60));
    cli.set_write_timeout(std::chrono::seconds(60));
    return cli.Post(path, headers, body, "application/json");
  }
  // Signs the body itself and sends no digest header, so the signature can be checked once the
  // whole body is there. Each call draws a new nonce: calling twice with the same body gives two
  // acceptable requests, while reusing one set of headers is a replay.
  httplib::Headers SignedBy(std::string_view secret, std::string_view path, std::string_view body) {
    // This is the real time and not the fixture's clock, so moving *now_ does not change what is
    // signed.
    TimePoint t = SystemNow();
    std::string nonce = randomNonce();
    return {{"X-Parlevo-Timestamp", std::to_string(UnixSeconds(t))},
            {"X-Parlevo-Nonce", nonce},
            {"X-Parlevo-Signature", loopback::Sign(secret, "POST", path, nonce, t, body)}};
  }
  // As a spoke signs: the body's digest goes ahead, so the hub checks the signature first.
  httplib::Headers SignedAhead(std::string_view secret, std::string_view path, std::string_view body) {
    TimePoint t = SystemNow();
    std::string nonce = randomNonce();
    // The same digest goes into the header and under the signature. That ties the two together:
    // the header can be verified before the body arrives, and the body can be held against it
    // afterwards.
    std::string digest = loopback::Sha256Hex(body);
    return {{"X-Parlevo-Timestamp", std::to_string(UnixSeconds(t))},
            {"X-Parlevo-Nonce", nonce},
            {"X-Parlevo-Content-SHA256", digest},
            {"X-Parlevo-Signature", loopback::SignDigest(secret, "POST", path, nonce, t, digest)}};
  }
  outbox::Item MustGet(const std::string& id) {
    auto r = box_->Get(id);
    EXPECT_TRUE(r && *r);
    // A failed lookup marks the test as failed but returns an empty item, so the caller's
    // comparisons go on without dereferencing an empty result.
    return r && *r ? **r : outbox::Item{};
  }

  fs::path dir_;
  // Held by shared_ptr so that the clock handed to the hub and the test see one value. The tests
  // change it between their own requests.
  std::shared_ptr<TimePoint> now_ = std::make_shared<TimePoint>(SystemNow());
  // Declared before hub_ and server_. Members are destroyed in reverse order, so the outbox
  // outlives both of them even without TearDown.
  std::unique_ptr<outbox::Outbox> box_;
  std::shared_ptr<Hub> hub_;
  std::unique_ptr<HubServer> server_;
  std::shared_ptr<Forwarder> fwd_;
  int port_ = 0;
};

TEST_F(HubFixture, PairingAcceptsTypedCodeAndThrottlesGuessing) {
  // A person may type the code in lower case with stray spaces around it; it must still match.
  std::string typed = "  " + ASCIILower(hub_->PairingCode) + " ";
  auto ok = Pair(Context(), "127.0.0.1", typed, port_);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->Secret, loopback::HexEncode(hub_->Secret));
  EXPECT_EQ(ok->SpokeID.size(), 16u);
  EXPECT_NE(ok->SpokeID, fwd_->SpokeID);  // each pairing names a new spoke

  // The wrong guess has the right length, so it is refused for its value. The code is random,
  // hence the second choice in case it happens to be "222222".
  std::string wrong = hub_->PairingCode == "222222" ? "333333" : "222222";
  auto short_code = Post("/api/cluster/pair", R"({"pairing_code":"ABC"})");
  ASSERT_TRUE(short_code);
  EXPECT_EQ(short_code->status, 401);
  EXPECT_EQ(short_code->body, "{\"error\":\"wrong pairing code\"}\n");
  // The short code above already counted as a wrong try, so these four bring the address to five,
  // the number that is still answered with "wrong pairing code".
  for (int i = 0; i < 4; ++i) {
    auto r = Pair(Context(), "127.0.0.1", wrong, port_);
    EXPECT_EQ(r.error().message(), "cluster: wrong pairing code");
  }
  // The sixth wrong try within the minute is not even compared; neither is the right code now.
  auto sixth = Post("/api/cluster/pair", "{\"pairing_code\":\"" + wrong + "\"}");
  ASSERT_TRUE(sixth);
  EXPECT_EQ(sixth->status, 429);
  // The right code is refused too, otherwise a guesser could tell a hit from a miss during the
  // pause. The message can be compared with its exact 30 seconds because the hub's clock stands
  // still; 31 seconds later the same code is taken.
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
  // The voucher itself and two page files lie side by side, each with a size of its own so that
  // they can be told apart after staging. Forward is given just the path of the voucher and finds
  // the pages next to it.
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
  // The space is dropped and the ten-digit number gets the country code 91, so the stored
  // recipient has twelve digits.
  EXPECT_EQ(item.Recipient, "919876543210");
  EXPECT_EQ(item.Text, "Your bill");
  // For several files the item's path names the folder that holds them; with a single file it
  // names the file itself, as the next test shows.
  fs::path folder(item.FilePath);
  EXPECT_EQ(folder.parent_path(), fs::path(hub_->StagingDir));
  EXPECT_TRUE(folder.filename().string().starts_with("INV-12_")) << folder;
  EXPECT_EQ(fs::file_size(folder / "INV-12 Pg 1.pdf"), 100u);
  EXPECT_EQ(fs::file_size(folder / "INV-12 Pg 2.pdf"), 200u);
  // The page files take the place of the combined one, which therefore must not arrive as a third
  // document.
  EXPECT_FALSE(fs::exists(folder / "INV-12.pdf"));

  // The same idempotency key reaches the same hub item.
  ForwardResult again = fwd_->Forward(Context(), req, (src / "INV-12.pdf").string());
  ASSERT_TRUE(again.response);
  EXPECT_EQ(again.response->MessageID, r.response->MessageID);

  auto synced = fwd_->SyncStatuses(Context(), {r.response->MessageID, "unknown"});
  ASSERT_TRUE(synced) << synced.error().message();
  // An ID that the hub does not know is left out of the answer; it causes no error and gets no
  // entry.
  ASSERT_EQ(synced->size(), 1u);
  EXPECT_EQ(synced->at(r.response->MessageID).Status, "pending");

  auto stats = fwd_->FetchQueueStats(Context());
  ASSERT_TRUE(stats);
  // Still one item after two sends, which confirms that the repeated key did not add to the queue.
  EXPECT_EQ((*stats)["pending"], 1);
  auto list = fwd_->FetchQueueList(Context());
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0]["id"], r.response->MessageID);
}

// Files travel raw to a hub that reads that form, and as base64 JSON to one that answers it
// "invalid json" (a hub from before the raw form, here one that never sees the content type).
TEST_F(HubFixture, FilesArriveRawOrAsJSONWhicheverTheHubReads) {
  fs::path src = dir_ / "tally";
  fs::create_directories(src);
  WriteBytes(src / "INV-7.pdf", 3000, 'p');
  IngestRequest req{.Recipient = "9876543210", .Kind = "file", .Voucher = "sale", .IdempotencyKey = "raw-1"};
  ForwardResult raw = fwd_->Forward(Context(), req, (src / "INV-7.pdf").string());
  ASSERT_FALSE(raw.error) << raw.error->message();
  outbox::Item item = MustGet(raw.response->MessageID);
  EXPECT_EQ(fs::path(item.FilePath).filename(), "INV-7.pdf");
  EXPECT_EQ(*ReadFile(item.FilePath), std::string(3000, 'p'));

  // A raw body whose sizes do not add up is refused as any unreadable body is, read whole or as it
  // streams in (signed ahead), and nothing of it stays.
  const std::string head = EncodeRawIngestHead(req, {{"a.pdf", 10}});
  // The head announces one file of 10 bytes. "short" brings 5, the second body brings 11, and the
  // third has no newline to end its head.
  for (const std::string& body : {head + "short", head + std::string(11, 'x'), std::string("{\"no\":\"newline\"}")}) {
    for (bool ahead : {false, true}) {
      SCOPED_TRACE(body + (ahead ? " (streamed)" : ""));
      httplib::Client cli("127.0.0.1", port_);
      const std::string path = "/api/cluster/ingest";
      auto r = cli.Post(path, ahead ? SignedAhead(hub_->Secret, path, body) : SignedBy(hub_->Secret, path, body), body,
                        std::string(kRawIngestType));
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 400) << r->body;
      // A reply that is not JSON turns into a null value here, so the comparison fails with a
      // message and does not crash.
      EXPECT_EQ(json::Parse(r->body).value_or(json::Json())["error"], "invalid json");
    }
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(hub_->StagingDir), fs::directory_iterator()), 1);  // INV-7's

  std::shared_ptr<Hub> hub = hub_;
  loopback::Server json_only(
      [hub](loopback::Request& q, loopback::Response& r) {
        // Removes the content type before the real handler runs, so the hub takes the raw body for
        // JSON and answers "invalid json". Header names are compared in lower case because HTTP
        // does not distinguish their case. The signature still verifies, as it covers method,
        // path, nonce, time and body but not this header.
        std::erase_if(q.headers, [](const auto& h) { return ASCIILower(h.first) == "content-type"; });
        hub->Middleware([hub](loopback::Request& q2, loopback::Response& r2) { hub->HandleIngest(q2, r2); })(q, r);
      },
      loopback::ServerOptions{.host = "127.0.0.1", .port = 0, .max_body = kHubMaxBody,
                              .body_gate = [hub](const loopback::Request& q) { return hub->Gate(q); }});
  ASSERT_TRUE(json_only.Start());
  // Same host, secret and spoke ID as the paired forwarder, but the port of the server that reads
  // JSON alone.
  Forwarder old(fwd_->HubHost, fwd_->Secret, json_only.Port(), fwd_->SpokeID);
  for (const char* key : {"json-1", "json-2"}) {  // the second goes as JSON at once
    req.IdempotencyKey = key;
    ForwardResult r = old.Forward(Context(), req, (src / "INV-7.pdf").string());
    ASSERT_FALSE(r.error) << r.error->message();
    EXPECT_EQ(*ReadFile(MustGet(r.response->MessageID).FilePath), std::string(3000, 'p'));
  }
  (void)json_only.Shutdown(Context().WithTimeout(std::chrono::seconds(5)));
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
  // Exactly one folder lies between the file and the staging folder, so the ".." parts of the name
  // had no effect on where the file went.
  EXPECT_EQ(staged.parent_path().parent_path(), fs::path(hub_->StagingDir));
  EXPECT_EQ(staged.parent_path().filename().string().size(), 16u);
}

TEST_F(HubFixture, RefusesReplaysForeignSecretsAndBadPayloads) {
  const std::string path = "/api/cluster/ingest";
  std::string body = EncodeIngestRequest({.Recipient = "9876543210", .Kind = "text", .Text = "hi"});
  // Kept in a variable so that the second Post sends the very same nonce and signature.
  httplib::Headers once = SignedBy(hub_->Secret, path, body);
  ASSERT_EQ(Post(path, body, once)->status, 200);
  auto replay = Post(path, body, once);
  EXPECT_EQ(replay->status, 401);
  EXPECT_EQ(replay->body, "loopback: nonce replay detected\n");
  // The foreign secret has the proper length of 32 bytes, so the refusal comes from the signature
  // that does not match.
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
  // Each of these is signed correctly, so it gets past the signature check and the 400 comes from
  // reading the payload.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string b = EncodeIngestRequest(c.req);
    auto r = Post(path, b, SignedBy(hub_->Secret, path, b));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(DecodeIngestResponse(r->body)->Error, c.error);
  }
  // When the hub itself refuses a send, the caller gets both parts: the hub's response and an
  // error built from its status and text.
  ForwardResult refused = fwd_->Forward(Context(), {.Recipient = "9876543210", .Kind = "image"}, "");
  ASSERT_TRUE(refused.error && refused.response);
  EXPECT_EQ(refused.error->message(), "cluster: hub rejected send (400): invalid kind");
  // The list repeats one unknown ID, which shows that the limit of 200 counts the entries and not
  // the distinct IDs.
  auto sync = [&](size_t n) {
    std::vector<std::string> ids(n, "x");
    std::string b = json::Encode(json::Ordered{{"ids", ids}});
    return Post("/api/cluster/queue/sync", b, SignedBy(hub_->Secret, "/api/cluster/queue/sync", b))->status;
  };
  EXPECT_EQ(sync(200), 200);
  EXPECT_EQ(sync(201), 400);
}

TEST_F(HubFixture, ThirtyMebibytesPassAndOneByteMoreDoesNot) {
  // 30 * 1024 * 1024 bytes, counted on the file's content and not on its encoded form.
  const size_t limit = 31457280;
  WriteBytes(dir_ / "big.pdf", limit);
  ForwardResult ok = fwd_->Forward(Context(), {.Recipient = "9876543210", .Kind = "file"}, (dir_ / "big.pdf").string());
  ASSERT_FALSE(ok.error) << ok.error->message();
  EXPECT_EQ(fs::file_size(MustGet(ok.response->MessageID).FilePath), limit);
  // The raw body went to staging as it arrived: the hub held a piece of it at a time.
  EXPECT_LE(hub_->PeakBodyBytes(), kStreamedBodyHold);

  WriteBytes(dir_ / "bigger.pdf", limit + 1);
  ForwardResult local = fwd_->Forward(Context(), {.Recipient = "9876543210", .Kind = "file"}, (dir_ / "bigger.pdf").string());
  ASSERT_TRUE(local.error);
  EXPECT_EQ(local.error->message(), "cluster: file too large (31457281 bytes)");

  // A spoke that does not check is refused by the hub as well.
  std::string body = EncodeIngestRequest({.Recipient = "9876543210", .Kind = "file", .FileName = "x.pdf",
                                          .FileB64 = base64::Encode(std::string(limit + 1, 'y'))});
  auto r = Post("/api/cluster/ingest", body, SignedAhead(hub_->Secret, "/api/cluster/ingest", body));
  ASSERT_TRUE(r);
  // The 31457281 bytes become 41943044 characters of base64. That body is still let in and read;
  // it is refused once the decoded size is known.
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(DecodeIngestResponse(r->body)->Error, "invalid file payload");
  // The JSON form of older spokes is still held whole, within the budget; the figure counts it.
  EXPECT_GE(hub_->PeakBodyBytes(), static_cast<int64_t>(body.size()));
}

// A raw body is staged as it streams in, so the hub must undo what it staged when the body turns
// out not to be the one signed, or ends early; the same headers with the genuine body then pass.
TEST_F(HubFixture, AStreamedBodyThatIsNotTheSignedOneLeavesNothingBehind) {
  const std::string path = "/api/cluster/ingest";
  std::string file(300 << 10, 'f');
  // Puts a changing letter at the start of each 4096-byte block: 'a' at 0, 'b' at 4096, and 'a'
  // again at 26 * 4096. If a piece were dropped, doubled or written out of order while streaming,
  // the final comparison with the staged file would show it, which a run of equal bytes would
  // hide.
  for (size_t i = 0; i < file.size(); i += 4096) file[i] = static_cast<char>('a' + i / 4096 % 26);
  IngestRequest meta{.Recipient = "9876543210", .Kind = "file", .IdempotencyKey = "s-1", .FileName = "INV-9.pdf"};
  const std::string body = EncodeRawIngestHead(meta, {{"INV-9.pdf", static_cast<int64_t>(file.size())}}) + file;
  const httplib::Headers signed_ahead = SignedAhead(hub_->Secret, path, body);
  // The request is written by hand because an HTTP client would send a body that fits its
  // Content-Length, and two of the cases must break off early.
  std::string head = "POST " + path + " HTTP/1.1\r\nHost: hub\r\nContent-Type: " + std::string(kRawIngestType) +
                     "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  for (const auto& [k, v] : signed_ahead) head += k + ": " + v + "\r\n";
  head += "\r\n";
  auto staged = [&] { return std::distance(fs::directory_iterator(hub_->StagingDir), fs::directory_iterator()); };

  std::string tampered = body;
  // The position lies within the file's bytes and one bit is flipped. Length and head stay valid,
  // so the digest alone can reveal the change, and that is known after the last byte.
  tampered[body.size() - 1000] ^= 1;
  struct Case {
    const char* name;
    std::string sent;  // after the headers; the connection is then half-closed
    const char* want;
  } cases[] = {
      {"a byte of the file changed", tampered, "loopback: signature mismatch"},
      {"cut in the middle of the file", body.substr(0, body.size() / 2), "loopback: read body: unexpected EOF"},
      {"cut in the head", body.substr(0, 20), "loopback: read body: unexpected EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = Dial("127.0.0.1", port_);
    ASSERT_GE(fd, 0);
    const std::string req = head + c.sent;
    ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    ::shutdown(fd, SHUT_WR);
    std::string got = ReadAll(fd);
    ::close(fd);
    EXPECT_NE(got.find(c.want), std::string::npos) << got;
    // Checked after the answer has arrived: the hub must have deleted the partly staged folder and
    // queued no item.
    EXPECT_EQ(staged(), 0);
    EXPECT_EQ(box_->Stats()->Pending, 0);
  }

  httplib::Client cli("127.0.0.1", port_);
  // The same headers served the three failed attempts, so this passes because a request whose body
  // was not accepted does not use up its nonce. After this success the nonce is spent, and the
  // repeat below is refused.
  auto ok = cli.Post(path, signed_ahead, body, std::string(kRawIngestType));
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->status, 200) << ok->body;
  EXPECT_EQ(*ReadFile(MustGet(DecodeIngestResponse(ok->body)->MessageID).FilePath), file);
  EXPECT_EQ(staged(), 1);
  EXPECT_EQ(cli.Post(path, signed_ahead, body, std::string(kRawIngestType))->body, "loopback: nonce replay detected\n");
  EXPECT_LE(hub_->PeakBodyBytes(), kStreamedBodyHold);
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
  // The item points at a file inside the folder, while the sweep decides about the folder as a
  // whole, so it has to relate one to the other.
  auto pending = box_->Enqueue({.Recipient = "919876543210", .Kind = "file", .FilePath = (queued / "a.pdf").string()});
  ASSERT_TRUE(pending);
  auto old = std::chrono::file_clock::now() - std::chrono::hours(30);
  // Set after the files were written, since creating a file in a folder renews the folder's own
  // time. At 30 hours both are past the 24-hour limit, and the third folder keeps its present
  // time.
  for (const fs::path& p : {queued, done}) fs::last_write_time(p, old);

  hub_->SweepStaging(std::chrono::hours(24));
  EXPECT_TRUE(fs::exists(queued));
  EXPECT_FALSE(fs::exists(done));
  EXPECT_TRUE(fs::exists(fresh));

  // Once cancelled, the item no longer protects its folder. The folder is still 30 hours old, so
  // the next sweep takes it.
  ASSERT_TRUE(box_->CancelItem(pending->ID));
  hub_->SweepStaging(std::chrono::hours(24));
  EXPECT_FALSE(fs::exists(queued));
}

TEST_F(HubFixture, OnlyTheRealHubProvesTheSecretAndSignsItsReplies) {
  EXPECT_TRUE(fwd_->HealthCheck());
  EXPECT_TRUE(fwd_->VerifyHub(Context()));

  // A relay passing the challenge on to the real hub gets no proof: the hub was not dialled there.
  Relay relay(port_);
  Forwarder via_relay("127.0.0.1", fwd_->Secret, relay.Port());
  auto relayed = via_relay.VerifyHub(Context());
  ASSERT_FALSE(relayed);
  EXPECT_EQ(relayed.error().message(), "cluster: hub at 127.0.0.1 could not prove the cluster secret");
  // Shows that the challenge did travel through the relay, so the failure above is not just a
  // connection that was refused.
  EXPECT_GE(relay.relayed.load(), 1);

  // Something else answering on another address proves nothing and its word on a send is not taken.
  loopback::Server impostor([](loopback::Request&, loopback::Response& res) {
    res.SetHeader(kProofHeader, std::string(64, '0'));
    res.Set(200, "application/json", R"({"success":true,"message_id":"ROGUE","status":"sent"})");
  });
  ASSERT_TRUE(impostor.Start());
  Forwarder elsewhere("127.0.0.1", fwd_->Secret, impostor.Port());
  // The health check asks whether something answers at the address, so it passes here; VerifyHub
  // is the call that demands proof of the secret.
  EXPECT_TRUE(elsewhere.HealthCheck());
  EXPECT_FALSE(elsewhere.VerifyHub(Context()));
  ForwardResult lied = elsewhere.Forward(Context(), {.Recipient = "9876543210", .Kind = "text", .Text = "x"}, "");
  ASSERT_TRUE(lied.error);
  // No response may be handed on, or the caller would record the made-up message ID and status as
  // the result of its send.
  EXPECT_FALSE(lied.response);
  EXPECT_EQ(lied.error->message(), "cluster: bad hub response (200)");
  EXPECT_EQ(elsewhere.SyncStatuses(Context(), {"A"}).error().message(), "cluster: bad sync response (200)");

  server_.reset();
  auto down = fwd_->HealthCheck();
  ASSERT_FALSE(down);
  // Just the start is compared, because the rest is the reason given by the network layer.
  EXPECT_TRUE(down.error().message().starts_with("hub unreachable: ")) << down.error().message();
}

TEST_F(HubFixture, BodiesAreRefusedBeforeTheyAreReadUnlessSignedAhead) {
  // 63 MiB, declared in the header and not sent.
  const std::string big = std::to_string(63 << 20);
  auto post = [&](const std::string& path, const std::string& length, const httplib::Headers& headers) {
    std::string req = "POST " + path + " HTTP/1.1\r\nHost: hub\r\nContent-Type: application/json\r\nContent-Length: " +
                      length + "\r\n";
    for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
    // Only the headers: each answer below comes without a byte of the declared body.
    return Exchange("127.0.0.1", port_, req + "\r\n");
  };
  // Made with a wrong secret of the right length. It carries a digest header, so the hub can
  // refuse it from the headers alone.
  httplib::Headers forged = SignedAhead(std::string(32, 'k'), "/api/cluster/ingest", "x");
  // A genuine secret but no digest, so the hub would have to read the body to check it. It may do
  // so for a small body, and the declared 63 MiB is over that limit.
  httplib::Headers legacy = SignedBy(hub_->Secret, "/api/cluster/ingest", "x");
  struct Case {
    const char* name;
    std::string path;
    httplib::Headers headers;
    const char* want;
  } cases[] = {
      {"unsigned", "/api/cluster/ingest", {}, "HTTP/1.1 401"},
      {"forged digest ahead", "/api/cluster/ingest", forged, "loopback: signature mismatch"},
      {"signed without digest, over the small limit", "/api/cluster/ingest", legacy,
       "loopback: read body: request body too large"},
      {"pairing over 4 KiB", "/api/cluster/pair", {}, "{\"error\":\"invalid json\"}"},
      {"no such route", "/api/other", {}, "HTTP/1.1 413"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The pairing route has a far lower limit of 4096 bytes, so 5000 is enough to exceed it.
    const std::string length = std::string(c.name).starts_with("pairing") ? "5000" : big;
    std::string got = post(c.path, length, c.headers);
    EXPECT_NE(got.find(c.want), std::string::npos) << got;
  }
  // A spoke's send still goes through, its body signed ahead.
  ForwardResult ok = fwd_->Forward(Context(), {.Recipient = "9876543210", .Kind = "text", .Text = "hi"}, "");
  EXPECT_FALSE(ok.error) << ok.error->message();
}

TEST_F(HubFixture, OneAddressCannotTakeEveryConnection) {
  std::vector<int> held;
  for (int i = 0; i < 40; ++i) held.push_back(Dial("127.0.0.3", port_));
  int refused = 0;
  // A connection that was kept sends nothing and costs the 100 ms wait; a refused one has its 503
  // ready to read. The sockets stay open during the count, so no place becomes free for a later
  // one.
  for (int fd : held)
    if (ReadAll(fd, std::chrono::milliseconds(100)).starts_with("HTTP/1.1 503")) ++refused;
  EXPECT_EQ(refused, 8);  // over the 32 one address may hold
  // This send comes from another address while the 32 connections are still held, so it shows that
  // the limit is kept per address.
  ForwardResult ok = fwd_->Forward(Context(), {.Recipient = "9876543210", .Kind = "text", .Text = "hi"}, "");
  EXPECT_FALSE(ok.error) << ok.error->message();
  for (int fd : held) ::close(fd);
}

TEST_F(HubFixture, ARequestFromBeforeTheHubStartedIsNotTakenAgain) {
  const std::string path = "/api/cluster/ingest";
  std::string body = EncodeIngestRequest({.Recipient = "9876543210", .Kind = "text", .Text = "once"});
  // The headers are built here and not by SignedBy, because one time point has to go into both the
  // timestamp and the signature, and it must lie before the restart below.
  const TimePoint signed_at = SystemNow();
  const std::string nonce = randomNonce();
  httplib::Headers h = {{"X-Parlevo-Timestamp", std::to_string(UnixSeconds(signed_at))},
                        {"X-Parlevo-Nonce", nonce},
                        {"X-Parlevo-Signature", loopback::Sign(hub_->Secret, "POST", path, nonce, signed_at, body)}};
  ASSERT_EQ(Post(path, body, h)->status, 200);

  // The hub restarts with an empty nonce memory; the captured request is replayed.
  server_.reset();
  *now_ = SystemNow() + std::chrono::seconds(2);
  // The same folder gives the new hub the same secret, so the captured signature is still valid.
  // What refuses it is the start time: the clock was set two seconds ahead, and as timestamps are
  // whole seconds, the request is clearly older than the hub.
  auto again = NewHub(dir_.string(), box_.get(), Logger(), [clock = now_] { return *clock; });
  ASSERT_TRUE(again);
  server_ = NewHubServer(*again, {.host = "127.0.0.1", .port = port_});
  ASSERT_TRUE(server_->Start(Logger()));
  auto replay = Post(path, body, h);
  ASSERT_TRUE(replay);
  EXPECT_EQ(replay->status, 401);
  EXPECT_EQ(replay->body, "loopback: timestamp outside allowed skew\n");
  // The one pending item is from the first, accepted send.
  EXPECT_EQ(box_->Stats()->Pending, 1);
}

TEST_F(HubFixture, WrongCodesFromAnotherAddressDoNotLockTheSpokeOut) {
  auto pair_from = [&](const std::string& from, const std::string& code) {
    // Sent by hand because the source address must be chosen. "Connection: close" lets the reader
    // stop at the end of the answer and not after ten silent seconds.
    std::string body = "{\"pairing_code\":\"" + code + "\"}";
    return Exchange(from, port_, "POST /api/cluster/pair HTTP/1.1\r\nHost: hub\r\nConnection: close\r\nContent-Length: " +
                                     std::to_string(body.size()) + "\r\n\r\n" + body);
  };
  std::string wrong = hub_->PairingCode == "222222" ? "333333" : "222222";
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(pair_from("127.0.0.7", wrong).starts_with("HTTP/1.1 401")) << i;
  // The sixth try from this address is turned away even with the right code, while the line below
  // pairs from an address that has no failures.
  EXPECT_TRUE(pair_from("127.0.0.7", hub_->PairingCode).starts_with("HTTP/1.1 429"));
  EXPECT_TRUE(Pair(Context(), "127.0.0.1", hub_->PairingCode, port_));

  // All addresses together stay within the hourly bound.
  for (size_t i = 5; i < kPairGlobalFailuresPerHour; ++i)
    (void)pair_from("127.0.1." + std::to_string(1 + i / 4), wrong);
  EXPECT_EQ(Pair(Context(), "127.0.0.1", hub_->PairingCode, port_).error().message().substr(0, 45),
            "cluster: too many pairing attempts; try again");
}

TEST_F(HubFixture, RecipientsAreCheckedAsTheLocalAPIChecksThem) {
  // Text without a digit is "required", a group address ending in "@g.us" gets "digits only", and
  // the other forms fail on the length, among them a number with a wrong suffix although its
  // digits alone would do.
  struct Case {
    const char* recipient;
    const char* error;
  } cases[] = {
      {"status@broadcast", "recipient \"status@broadcast\" must be 12 digits including country code"},
      {"1203630@g.us", "recipient \"1203630@g.us\" must be digits only"},
      {"1234567890123456789012345678901234567890",
       "recipient \"1234567890123456789012345678901234567890\" must be 12 digits including country code"},
      {"no digits", "recipient is required"},
      {"", "recipient is required"},
      {"919876543210@s.whatsapp", "recipient \"919876543210@s.whatsapp\" must be 12 digits including country code"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.recipient);
    ForwardResult r = fwd_->Forward(Context(), {.Recipient = c.recipient, .Kind = "text", .Text = "x"}, "");
    ASSERT_TRUE(r.response);
    EXPECT_EQ(r.response->Error, c.error);
    EXPECT_EQ(r.error->message().substr(0, 32), "cluster: hub rejected send (400)");
  }
  EXPECT_EQ(box_->Stats()->Pending, 0);
}

TEST_F(HubFixture, ASpokeSeesOnlyTheItemsItForwarded) {
  auto own_hub = box_->Enqueue({.IdempotencyKey = "k", .Recipient = "919800000001", .Kind = "text", .Text = "private"});
  ASSERT_TRUE(own_hub);
  // A second pairing returns the same cluster secret but a new spoke ID. The hub must therefore
  // tell spokes apart by the ID, as the signature key is common to them.
  auto other_pairing = Pair(Context(), "127.0.0.1", hub_->PairingCode, port_);
  ASSERT_TRUE(other_pairing);
  auto other = NewForwarder({.Mode = "spoke", .HubHost = "127.0.0.1", .ClusterSecret = other_pairing->Secret,
                             .SpokeID = other_pairing->SpokeID},
                            port_);
  // The same idempotency key from two spokes (and the hub's own) makes three items.
  ForwardResult theirs = (*other)->Forward(Context(), {.Recipient = "9800000002", .Kind = "text", .Text = "theirs",
                                                       .IdempotencyKey = "k"}, "");
  ForwardResult mine = fwd_->Forward(Context(), {.Recipient = "9800000003", .Kind = "text", .Text = "mine",
                                                 .IdempotencyKey = "k"}, "");
  ASSERT_TRUE(theirs.response && mine.response);
  EXPECT_NE(mine.response->MessageID, theirs.response->MessageID);
  EXPECT_NE(mine.response->MessageID, own_hub->ID);

  auto list = fwd_->FetchQueueList(Context());
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0]["id"], mine.response->MessageID);
  // Asking for foreign items by their exact IDs brings no more than asking for unknown ones: they
  // are missing from the answer.
  auto synced = fwd_->SyncStatuses(Context(), {mine.response->MessageID, theirs.response->MessageID, own_hub->ID});
  ASSERT_TRUE(synced);
  EXPECT_EQ(synced->size(), 1u);
  EXPECT_TRUE(synced->count(mine.response->MessageID));
}

// A spoke may propose the ID of its send, so that it can store its own copy meanwhile; the hub
// keeps it only when it is a ULID of about now that no item has, and never touches another item.
TEST_F(HubFixture, AProposedIDIsKeptOnlyWhenNewAndOfNow) {
  auto own_hub = box_->Enqueue({.Recipient = "919800000001", .Kind = "text", .Text = "private"});
  ASSERT_TRUE(own_hub);
  UlidGenerator ids;
  const std::string fresh = ids.Next(SystemNow());
  std::string lower = ids.Next(SystemNow());
  // UlidTime reads lower-case letters as well, so this text decodes to a valid present time. The
  // hub must refuse the form itself, or two spellings of one ID could exist.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  struct Case {
    std::string name, proposed;
    bool kept;
  };
  // The order matters: the second case is refused because the first has taken the same ID.
  const std::vector<Case> cases = {
      {"fresh", fresh, true},
      {"already taken by the first", fresh, false},
      {"the hub's own item", own_hub->ID, false},
      {"an hour old", UlidGenerator().Next(SystemNow() - std::chrono::hours(1)), false},
      {"a minute ahead", UlidGenerator().Next(SystemNow() + std::chrono::minutes(1)), false},
      {"lower case", lower, false},
      {"not a ULID", "../../items/" + own_hub->ID, false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    // Each case has its own idempotency key; with a shared one the hub would answer with the first
    // item and the proposed ID would not be tested.
    ForwardResult r = fwd_->Forward(Context(), {.Recipient = "9800000003", .Kind = "text", .Text = "mine",
                                                .IdempotencyKey = "key-" + std::to_string(i),
                                                .MessageID = cases[i].proposed}, "");
    ASSERT_TRUE(r.response && !r.error);
    // A proposal that is not kept does not fail the send: the item is stored under an ID of the
    // hub's own, and the spoke has to use the one in the response.
    EXPECT_EQ(r.response->MessageID == cases[i].proposed, cases[i].kept);
    EXPECT_EQ(MustGet(r.response->MessageID).Text, "mine");
  }
  EXPECT_EQ(MustGet(own_hub->ID).Text, "private");
  // One item for each of the seven sends plus the hub's own makes eight, so no send replaced an
  // earlier item.
  EXPECT_EQ(box_->List(0)->size(), cases.size() + 1);
}

TEST_F(HubFixture, FilesWhoseNamesCollideAllArrive) {
  // Two names of three code points each. If the letters or vowel marks were replaced by
  // underscores, both would become "___.pdf" and collide.
  const std::string bill = "\xe0\xa4\xac\xe0\xa4\xbf\xe0\xa4\xb2.pdf", cheque = "\xe0\xa4\x9a\xe0\xa5\x87\xe0\xa4\x95.pdf";
  IngestRequest req{.Recipient = "9876543210", .Kind = "file", .FileName = "set.pdf",
                    .Files = {{.Name = "same.pdf", .B64 = base64::Encode("one")},
                              {.Name = "same.pdf", .B64 = base64::Encode("two")},
                              {.Name = bill, .B64 = base64::Encode("bill")},
                              {.Name = cheque, .B64 = base64::Encode("cheque")}}};
  std::string body = EncodeIngestRequest(req);
  auto r = Post("/api/cluster/ingest", body, SignedAhead(hub_->Secret, "/api/cluster/ingest", body));
  ASSERT_EQ(r->status, 200) << r->body;
  fs::path folder(MustGet(DecodeIngestResponse(r->body)->MessageID).FilePath);
  std::map<std::string, std::string> staged;
  for (const auto& e : fs::directory_iterator(folder)) staged[e.path().filename().string()] = *ReadFile(e.path().string());
  EXPECT_EQ(staged, (std::map<std::string, std::string>{
                        {"same.pdf", "one"}, {"same_2.pdf", "two"}, {bill, "bill"}, {cheque, "cheque"}}));
}

TEST(DiscoveryTest, AcceptsSignedFreshHubAnnouncementsOnly) {
  int port = 0;
  // Looks for a free port by binding it. The socket lives as long as the if statement, so the port
  // is free again when the discovery binds it.
  for (int p = 38378; p < 38478 && port == 0; ++p)
    if (auto s = platform::BindUdp(p)) port = p;
  ASSERT_NE(port, 0);
  const std::string secret(32, 's');
  SpokeDiscovery disc(secret, port);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> heard;
  bool flooded = false;  // guarded by mu
  // The callback runs on a thread of the discovery, hence the mutex around heard. It keeps that
  // lock while it records the address and lets go of it during the wait below, so the test thread
  // can read the list meanwhile.
  ASSERT_TRUE(disc.StartDiscovery([&](const DiscoveryMessage& m, std::stop_token) {
    std::unique_lock lock(mu);
    heard.push_back(m.IP);
    cv.notify_all();
    // Holds the worker while the flood arrives, so that the queue overflows on any machine.
    if (m.IP == "10.1.1.10") cv.wait_for(lock, std::chrono::seconds(20), [&] { return flooded; });
  }));
  auto sign = [&](std::string ip, TimePoint at, int64_t hub_port = 8377) {
    DiscoveryMessage m{.App = "parlevox-hub", .Version = "1", .IP = std::move(ip), .Port = hub_port, .HasPairing = true,
                       .Timestamp = UnixSeconds(at)};
    // Computed last, over the fields already filled in; a field changed afterwards makes the
    // signature invalid.
    m.Signature = AnnouncementSignature(secret, m);
    return EncodeDiscoveryMessage(m);
  };
  // Returns a copy of the whole list even when the time runs out. The tests compare all of it, so
  // an address that should have been ignored shows up as well as one that is missing.
  auto wait_for = [&](const std::string& ip) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(20), [&] { return std::find(heard.begin(), heard.end(), ip) != heard.end(); });
    return heard;
  };
  const TimePoint now = SystemNow();
  std::string forged_sig = sign("10.1.1.9", now);
  // Both addresses have eight characters, so the text stays well-formed JSON and just the signed
  // content differs.
  forged_sig.replace(forged_sig.find("10.1.1.9"), 8, "10.1.1.6");  // the address changed after signing
  for (const std::string& text :
       {std::string(R"({"app":"parlevox-hub","version":"1","ip":"10.1.1.1","port":8377,"has_pairing":true})"),  // unsigned
        sign("10.1.1.2", now, 8080), sign("10.1.1.3", now - std::chrono::minutes(6)), forged_sig,
        std::string("not json"), sign("10.1.1.4", now)})
    (void)platform::SendUdpBroadcast("127.0.0.1", port, text);
  // The good announcement was sent last, so anything accepted from the five before it would
  // already be in the list.
  EXPECT_EQ(wait_for("10.1.1.4"), std::vector<std::string>{"10.1.1.4"});
  // The same announcement again, and an older one, are not taken; another address in the same
  // second (a hub restarted at once on a new address) is.
  (void)platform::SendUdpBroadcast("127.0.0.1", port, sign("10.1.1.4", now));
  (void)platform::SendUdpBroadcast("127.0.0.1", port, sign("10.1.1.8", now));
  (void)platform::SendUdpBroadcast("127.0.0.1", port, sign("10.1.1.5", now - std::chrono::seconds(1)));
  EXPECT_EQ(wait_for("10.1.1.8"), (std::vector<std::string>{"10.1.1.4", "10.1.1.8"}));

  // A flood of forged announcements while the worker is busy: the queue keeps only the newest,
  // and the genuine hub's next announcement is still heard.
  (void)platform::SendUdpBroadcast("127.0.0.1", port, sign("10.1.1.10", now + std::chrono::seconds(1)));
  EXPECT_EQ(wait_for("10.1.1.10"), (std::vector<std::string>{"10.1.1.4", "10.1.1.8", "10.1.1.10"}));
  // Its time equals that of the newest accepted announcement and its signature has the usual 64
  // digits, so it looks plausible until the signature is computed.
  const std::string forged = R"({"app":"parlevox-hub","version":"1","ip":"10.9.9.9","port":8377,"has_pairing":true,"ts":)" +
                             std::to_string(UnixSeconds(now) + 1) + R"(,"sig":")" + std::string(64, '0') + "\"}";
  for (int i = 0; i < 50000; ++i) (void)platform::SendUdpBroadcast("127.0.0.1", port, forged);
  {
    // Set under the lock so that the worker cannot check the flag, miss the change and then sleep
    // through the notification.
    std::lock_guard lock(mu);
    flooded = true;
  }
  cv.notify_all();
  // Re-sent as a hub re-announces, in case the kernel dropped one while the socket was full.
  const std::string genuine = sign("10.1.1.7", now + std::chrono::seconds(2));
  // Sends up to 50 times, 200 ms apart, about ten seconds at most. Repeats of an announcement
  // already taken are ignored, so the address still appears once in the list.
  for (int i = 0; i < 50; ++i) {
    (void)platform::SendUdpBroadcast("127.0.0.1", port, genuine);
    std::unique_lock lock(mu);
    if (cv.wait_for(lock, std::chrono::milliseconds(200),
                    [&] { return std::find(heard.begin(), heard.end(), "10.1.1.7") != heard.end(); }))
      break;
  }
  EXPECT_EQ(wait_for("10.1.1.7"), (std::vector<std::string>{"10.1.1.4", "10.1.1.8", "10.1.1.10", "10.1.1.7"}));
  // Proves that the queue did overflow, without which the flood would have tested nothing.
  EXPECT_GT(disc.Dropped(), 0u);
  // Has to come before the end of the scope: the list, the condition variable and the mutex are
  // declared after disc and so are destroyed before it, while the callback refers to them.
  disc.Stop();
}

}  // namespace
}  // namespace parlevo::cluster
