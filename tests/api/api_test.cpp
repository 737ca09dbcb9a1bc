// The loopback API end to end: real HTTP on 127.0.0.1, a real outbox file, a fake WhatsApp session.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "base/json.hpp"
#include "httpapi/state.hpp"
#include "httpapi/templates.hpp"
#include "loopback/server.hpp"
#include "outbox/outbox.hpp"
#include "platform/errors.hpp"
#include "platform/host.hpp"
#include "platform/registry.hpp"
#include "platform/os/os.hpp"
#include "platform/testing/closed_port.hpp"
#include "platform/testing/host.hpp"
#include "platform/testing/temp_env.hpp"
#include "whatsapp/client.hpp"

namespace parlevo::httpapi {
namespace {

namespace fs = std::filesystem;
using json::Json;

// A WhatsApp session whose answers the test sets.
class FakeSession : public whatsapp::LifecycleClient {
 public:
  bool Connected() const override { return connected; }
  std::string PhoneNumber() const override { return phone; }
  // Logs the call before deciding its result, so revoked also holds refused tries. A refusal reads
  // "revoke ID1 refused", and the delete endpoint's reply repeats that text.
  Status RevokeMessage(const Context&, std::string_view recipient, std::string_view id) override {
    std::lock_guard l(mu);
    revoked.push_back(std::string(recipient) + "/" + std::string(id));
    if (failing_ids.count(std::string(id))) return Fail("revoke " + std::string(id) + " refused");
    return Ok();
  }
  Status SendFile(const Context&, std::string_view, std::string_view, std::string_view) override { return Ok(); }
  Status SendText(const Context&, std::string_view, std::string_view) override { return Ok(); }
  Status Logout(const Context&) override {
    ++logouts;
    state = whatsapp::kStateLoggedOut;
    return Ok();
  }
  std::string QR() const override { return qr; }
  // Only a logged-out session moves on to awaiting a QR code; in other states just the counter
  // changes. Together with Logout this lets a test see that the API reconnects after logging out.
  Status Reconnect(const Context&) override {
    ++reconnects;
    if (state == whatsapp::kStateLoggedOut) state = whatsapp::kStateAwaitingQR;
    return Ok();
  }
  // Fails on each call, so that a test can follow a session's error text into the HTTP reply.
  Status Reset(const Context&) override { return Fail("whatsapp: reset failed"); }
  whatsapp::State State() const override { return state; }

  // Handlers run on the server's side while the test holds the other end, hence the atomics. The
  // plain fields below have no lock: tests set them between requests, once Do has returned.
  std::atomic<bool> connected{false};
  std::string phone;
  std::string qr;
  whatsapp::State state = whatsapp::kStateDisconnected;
  std::set<std::string> failing_ids;
  std::atomic<int> logouts{0}, reconnects{0};
  std::mutex mu;
  std::vector<std::string> revoked;  // guarded by mu
};

// A session with only the basic capability set.
class BasicSession : public whatsapp::Client {
 public:
  // Deriving from Client and not LifecycleClient is the point: there is no State, QR or Reconnect
  // to call, so the lifecycle endpoints have to refuse, and the status endpoint has to manage with
  // Connected alone.
  bool Connected() const override { return true; }
  std::string PhoneNumber() const override { return "919000000000"; }
  Status RevokeMessage(const Context&, std::string_view, std::string_view) override { return Ok(); }
  Status SendFile(const Context&, std::string_view, std::string_view, std::string_view) override { return Ok(); }
  Status SendText(const Context&, std::string_view, std::string_view) override { return Ok(); }
};

// Marks every claimed item sent with the IDs it is given.
class RecordingSender : public outbox::Sender {
 public:
  // These IDs stay with the stored item and are what a later delete revokes on WhatsApp, one call
  // for each ID.
  Status Send(const Context&, outbox::Item& item) override {
    item.MessageIDs = ids;
    return Ok();
  }
  std::vector<std::string> ids = {"WAID1"};
};

// Each test gets its own folder, outbox file, HTTP server and hand-moved clock. Handlers work on
// state_ itself, so a test can swap the client, a probe address or a hook after the server has
// started and see it in the next request.
class ApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process ID and the test name keep parallel runs apart. The folder is emptied first,
    // because a process ID can come round again and an old outbox.db would bring its items along.
    dir_ = fs::temp_directory_path() /
           ("api-" + std::to_string(platform::os::ProcessId()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    clock_now_ = FromUnixSeconds(1'760'000'000);
    // The outbox and the API share this clock, so due times, pauses and uptime agree. It takes the
    // lock because handlers read the time on the server's side while Advance writes it. It
    // captures the fixture, so nothing may call it after the fixture is gone.
    Clock clock = [this] {
      std::lock_guard l(clock_mu_);
      return clock_now_;
    };
    auto ob = outbox::Open((dir_ / "outbox.db").string(), Logger(), clock);
    ASSERT_TRUE(ob) << ob.error().message();
    outbox_ = std::move(*ob);
    session_ = std::make_shared<FakeSession>();

    state_.Outbox = outbox_.get();
    state_.Client = session_;
    state_.DataDir = dir_.string();
    // The public folder is DataDir/public by default on POSIX; Windows' fixed one is not ours to fill.
    if (platform::kIsWindows) state_.PublicDocumentsDir = (dir_ / "public").string();
    state_.Version = "1.0.32";
    // 42.9 seconds before the clock's start: the API must report an uptime of 42, so the fraction
    // is cut off, where rounding would give 43.
    state_.Started = clock_now_ - std::chrono::milliseconds(42'900);
    state_.Now = clock;
    state_.Logger = Logger(log_);
    // Routes already uses the state while building the routes, for instance to apply the saved
    // safety level to the outbox, so Outbox and DataDir have to be set before this call.
    server_ = std::make_unique<loopback::Server>(Routes(state_));
    ASSERT_TRUE(server_->Start());
    // The port is known once the server has started, so the client comes last.
    client_ = std::make_unique<httplib::Client>("127.0.0.1", server_->Port());
  }
  // The order matters: handlers hold a raw pointer to the outbox, so the server has to stop before
  // the outbox goes. The folder is removed last, since Windows does not delete a database file
  // that is still open.
  void TearDown() override {
    client_.reset();
    (void)server_->Shutdown(Context().WithTimeout(std::chrono::seconds(5)));
    server_.reset();
    outbox_.reset();
    fs::remove_all(dir_);
  }

  void Advance(Duration d) {
    std::lock_guard l(clock_mu_);
    clock_now_ += d;
  }

  struct Reply {
    int status = 0;
    Json body;
    std::string raw;
  };
  // Sends one request and waits for the whole reply. A method other than GET goes out as POST. The
  // body must be JSON whatever the status, so error replies such as 404 and 405 are held to that
  // too. When no reply arrives the test is marked failed and status stays 0; a fatal assertion is
  // not possible in a function that returns a value.
  Reply Do(const std::string& method, const std::string& path, const std::string& body = "") {
    httplib::Result r = method == "GET" ? client_->Get(path.c_str())
                                        : client_->Post(path.c_str(), body, "application/json");
    EXPECT_TRUE(r) << method << " " << path << ": " << httplib::to_string(r.error());
    if (!r) return {};
    Reply out{.status = r->status, .raw = r->body};
    auto parsed = json::Parse(r->body);
    EXPECT_TRUE(parsed) << r->body;
    if (parsed) out.body = *parsed;
    return out;
  }
  // For well-formed JSON; tests of empty or broken bodies call Do with the raw text instead.
  Reply Post(const std::string& path, const Json& body) { return Do("POST", path, body.dump()); }

  // Queues a text item directly.
  outbox::Item Queue(std::string voucher, std::string file = "") {
    // Goes round the API, so neither the number nor the file path is checked. The counter gives
    // each item its own recipient: the first is 919876543210, the next 919876543211. They keep the
    // 12-digit form for the first 90 items of a test.
    auto it = outbox_->Enqueue(outbox::Item{.Recipient = "9198765432" + std::to_string(10 + n_++),
                                            .Kind = file.empty() ? "text" : "file",
                                            .Text = "hello",
                                            .FilePath = std::move(file),
                                            .Voucher = std::move(voucher)});
    EXPECT_TRUE(it);
    return *it;
  }
  // Sends every due item through the real dispatch step, an hour apart so pacing never holds one.
  void SendAll(RecordingSender& sender) {
    // Moves the clock before each step and checks the count before moving it, so nothing is
    // advanced once the queue is empty. The cap of 50 rounds turns an item that never leaves the
    // queue into a failure instead of an endless loop. It drains the whole queue, so items that
    // must stay pending are queued afterwards.
    for (int i = 0; i < 50; ++i) {
      auto st = outbox_->Stats();
      ASSERT_TRUE(st);
      if (st->Pending == 0) return;
      Advance(std::chrono::hours(1));
      outbox_->Step(Context(), sender);
    }
    FAIL() << "items still pending";
  }

  fs::path dir_;
  std::mutex clock_mu_;
  TimePoint clock_now_;  // guarded by clock_mu_
  // Keeps the log in memory, so that tests can check both that a line was written and that it was
  // not.
  std::shared_ptr<MemorySink> log_ = std::make_shared<MemorySink>();
  std::unique_ptr<outbox::Outbox> outbox_;
  std::shared_ptr<FakeSession> session_;
  State state_;
  std::unique_ptr<loopback::Server> server_;
  std::unique_ptr<httplib::Client> client_;
  // Counts the items made by Queue and so numbers their recipients.
  int n_ = 0;
};

TEST_F(ApiTest, SendMessageNormalisesAndRefusesBadInput) {
  // A bare 10-digit number, one with a leading 0 and one with +91 and spaces all have to end as
  // the same 12 digits, 919876543210.
  for (const char* raw : {"9876543210", "09876543210", "+91 98765 43210"}) {
    SCOPED_TRACE(raw);
    Reply r = Post("/api/send-message", {{"recipient", raw}, {"message", " hi "}});
    EXPECT_EQ(r.status, 200) << r.raw;
    EXPECT_TRUE(r.raw.starts_with(R"({"success":true,"message":"Message queued","message_id":")")) << r.raw;
    auto item = outbox_->Get(r.body["message_id"].get<std::string>());
    ASSERT_TRUE(item && *item);
    EXPECT_EQ((*item)->Recipient, "919876543210");
    // The text is stored with its outer spaces, although a text of spaces alone is refused below:
    // trimming serves the check and does not change what is sent.
    EXPECT_EQ((*item)->Text, " hi ");
    // Without a key, equal messages are not merged. The three sends here share number and text and
    // still make the three pending items counted at the end.
    EXPECT_EQ((*item)->IdempotencyKey, "");
  }
  struct Case {
    Json body;
    // The first number has 13 digits, one too many, and the error quotes it as given. The last
    // case shows that an unknown field is an error here, whereas the queue's cancel endpoint
    // ignores one.
    std::string error;
  } bad[] = {
      {{{"recipient", "9198765432101"}, {"message", "x"}},
       "recipient \"9198765432101\" must be 12 digits including country code"},
      {{{"recipient", ""}, {"message", "x"}}, "recipient is required"},
      {{{"recipient", "9876543210"}, {"message", "  "}}, "message is required"},
      {{{"recipient", "9876543210"}, {"message", "x"}, {"priority", 1}}, "invalid json: json: unknown field \"priority\""},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.error);
    Reply r = Post("/api/send-message", c.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, (Json{{"success", false}, {"error", c.error}}));
  }
  // Just the prefix is compared, since the rest is the JSON parser's own wording. An empty body is
  // an error for a send, though it has a meaning for a cancel.
  EXPECT_EQ(Do("POST", "/api/send-message", "").body["error"].get<std::string>().rfind("invalid json: ", 0), 0u);
  EXPECT_EQ(outbox_->Stats()->Pending, 3);
  EXPECT_FALSE(log_->Contains("enqueue"));  // 400s are not logged
}

TEST_F(ApiTest, SendFileDeduplicatesWithinWindowAndFileVersion) {
  fs::path pdf = dir_ / "inv.pdf";
  // The temporary stream closes at the end of the statement, so the two bytes are on disk before
  // the request; they are the Size of 2 expected below.
  std::ofstream(pdf) << "v1";
  Json body = {{"recipient", "9876543210"}, {"file_path", pdf.string()}, {"caption", "Invoice"}};
  Reply first = Post("/api/send-file", body);
  ASSERT_EQ(first.status, 200) << first.raw;
  EXPECT_EQ(first.body["message"], "File queued");
  EXPECT_EQ(first.body["status"], "pending");
  // The same request at the same clock time returns the first item's ID and queues nothing new, so
  // a caller that repeats a send does not send the file twice.
  EXPECT_EQ(Post("/api/send-file", body).body["message_id"], first.body["message_id"]);
  // The file's size and time are kept, so that a file replaced before the send is refused.
  auto queued = *outbox_->Get(first.body["message_id"].get<std::string>());
  ASSERT_TRUE(queued);
  ASSERT_EQ(queued->Files.size(), 1u);
  EXPECT_EQ(queued->Files[0].Path, pdf.string());
  EXPECT_EQ(queued->Files[0].Size, 2);

  // The file is untouched, so the new ID can only come from the time: 15 seconds later the same
  // request counts as a new send.
  Advance(std::chrono::seconds(15));
  Reply next_window = Post("/api/send-file", body);
  EXPECT_NE(next_window.body["message_id"], first.body["message_id"]);

  // Now the clock stands still and the file changes, from 2 bytes to 4. The new ID shows that the
  // file's version is part of what makes two requests equal.
  std::ofstream(pdf, std::ios::app) << "v2";
  Reply rewritten = Post("/api/send-file", body);
  EXPECT_NE(rewritten.body["message_id"], next_window.body["message_id"]);

  Reply relative = Post("/api/send-file", {{"recipient", "9876543210"}, {"file_path", "inv.pdf"}});
  EXPECT_EQ(relative.status, 400);
  EXPECT_EQ(relative.body["error"], "file_path \"inv.pdf\" must be absolute");
  // The three items are the first send, the one in the next window and the one with the rewritten
  // file; the repeat and the relative path added none.
  EXPECT_EQ(outbox_->Stats()->Pending, 3);
}

TEST_F(ApiTest, SendFileWithMessageFollowsVoucherSwitches) {
  // Nothing here creates this file, yet later cases queue it: this endpoint takes the path as
  // given, also where Windows paths are not the native form.
  const std::string pdf = R"(C:\Tally\Exports\r1.pdf)";
  // Default switches: receipts send neither text nor PDF.
  Reply off = Post("/api/send-file-with-message",
                   {{"recipient", "9876543210"}, {"file_path", pdf}, {"message", "hi"}, {"voucher_type", "Receipt"}});
  // A voucher type that is switched off is an answer and not an error: the status is 200 with
  // success false, and nothing is queued. Callers have to look at success and not just at the
  // status.
  EXPECT_EQ(off.status, 200);
  EXPECT_EQ(off.raw,
            "{\"success\":false,\"message\":\"Both text and PDF are disabled for this voucher type. Enable them in "
            "the Parlevox dashboard.\"}\n");
  EXPECT_EQ(outbox_->Stats()->Pending, 0);

  // Starts from the current settings and changes three of them, then saves through the API, so the
  // switches reach the next request in the same way as from the dashboard.
  MessageTemplates t = state_.Templates->Load();
  t.SendReceiptMsg = true;
  t.SendReceiptPdf = false;
  // One of the alternatives in {Hi|Hello} is picked for each message, so the check below takes
  // either. PartyName comes from the request; Amount is not supplied and is filled with nothing,
  // which gives "Hi Acme, got ₹.".
  t.Receipt = "{Hi|Hello} {PartyName}, got ₹{Amount}.";
  ASSERT_EQ(Post("/api/settings/templates", TemplatesToJSON(t)).status, 200);

  Reply text = Post("/api/send-file-with-message", {{"recipient", "9876543210"},
                                                     {"file_path", pdf},
                                                     {"message", "__TEMPLATE__[PartyName]Acme"},
                                                     {"voucher_type", "Receipt"}});
  ASSERT_EQ(text.status, 200) << text.raw;
  EXPECT_EQ(text.body["message"], "File and message queued");
  auto item = *outbox_->Get(text.body["message_id"].get<std::string>());
  ASSERT_TRUE(item);
  // With the PDF switched off the item becomes plain text and the path from the request is
  // dropped, so the sender never looks for the file.
  EXPECT_EQ(item->Kind, "text");
  EXPECT_EQ(item->FilePath, "");
  EXPECT_TRUE(item->Text == "Hi Acme, got ₹." || item->Text == "Hello Acme, got ₹.") << item->Text;
  EXPECT_EQ(item->Voucher, "Receipt");

  // A small request that would fill the template into a text longer than WhatsApp takes.
  Reply huge = Post("/api/send-file-with-message", {{"recipient", "9876543210"},
                                                     {"file_path", pdf},
                                                     {"message", "__TEMPLATE__[PartyName]" + std::string(70000, 'A')},
                                                     {"voucher_type", "Receipt"}});
  // The limit applies to the filled text: 70000 letters in PartyName exceed 65536 characters
  // although the template itself is short. The refusal comes before queueing, so the count stays
  // at the one receipt.
  EXPECT_EQ(huge.status, 400);
  EXPECT_EQ(huge.body["error"], "message too long: the filled template is over WhatsApp's limit of 65536 characters");
  EXPECT_EQ(outbox_->Stats()->Pending, 1);

  Reply empty = Post("/api/send-file-with-message",
                     {{"recipient", "9876543210"}, {"file_path", pdf}, {"voucher_type", "receipt"}});
  // Receipts now send text, so a request without a message has nothing to send and is refused.
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(empty.body["error"], "message is required");

  // "sales" is not a known type: both go out, with the sales template.
  Reply unknown = Post("/api/send-file-with-message", {{"recipient", "9876543210"},
                                                        {"file_path", pdf},
                                                        {"message", "__TEMPLATE__[PartyName]Zed"},
                                                        {"voucher_type", "sales"}});
  auto both = *outbox_->Get(unknown.body["message_id"].get<std::string>());
  ASSERT_TRUE(both);
  EXPECT_EQ(both->Kind, "file_with_text");
  EXPECT_EQ(both->FilePath, pdf);
  EXPECT_NE(both->Text.find("Zed"), std::string::npos);
  EXPECT_NE(both->Text.find("Please find the invoice PDF attached."), std::string::npos);

  // A plain sale: PDF only, since the text switch is off by default.
  Reply sale = Post("/api/send-file-with-message",
                    {{"recipient", "9876543210"}, {"file_path", pdf}, {"message", "hi"}, {"voucher_type", "sale"}});
  // One letter apart from the case above: "sale" is a known type and follows its switches, so the
  // message "hi" is dropped and the file goes alone, while the unknown "sales" sent both.
  EXPECT_EQ((*outbox_->Get(sale.body["message_id"].get<std::string>()))->Kind, "file");
}

TEST_F(ApiTest, TemplatesEndpointsAndSafetyLevel) {
  Reply got = Do("GET", "/api/settings/templates");
  EXPECT_EQ(got.status, 200);
  // Pins the whole set of settings: adding or removing one changes this number, and clients that
  // read the reply are affected.
  EXPECT_EQ(got.body.size(), 35u);
  EXPECT_EQ(got.body["send_receipt_on_save"], false);
  EXPECT_EQ(got.body["safety_level"], "standard");
  EXPECT_EQ(got.body["send_sales_pdf"], true);
  EXPECT_NE(got.raw.find("₹"), std::string::npos);

  EXPECT_EQ(Do("GET", "/api/safety/status").body["daily_limit"], 100000);
  // Send on save is kept per kind, where the add-on's connector reads it.
  Reply saved = Post("/api/settings/templates",
                     {{"safety_level", "ULTRA_SAFE "}, {"sales", "<b>"}, {"send_sales_on_save", true}});
  EXPECT_EQ(saved.body, (Json{{"success", true}}));
  EXPECT_EQ(Do("GET", "/api/safety/status").body["daily_limit"], 40000);
  Reply after = Do("GET", "/api/settings/templates");
  EXPECT_EQ(after.body["sales"], "<b>");
  EXPECT_EQ(after.body["send_sales_on_save"], true);

  Reply bad = Post("/api/settings/templates", {{"colour", "red"}});
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body["error"], "invalid json: json: unknown field \"colour\"");

  // The level is applied again at the next start.
  State again;
  again.Outbox = outbox_.get();
  again.DataDir = dir_.string();
  outbox_->SetCooldownScale(1);
  (void)Routes(again);
  EXPECT_EQ(outbox_->DailyUsage().Figure, 40000);
}

TEST_F(ApiTest, QueueStatsListAndItemOperations) {
  for (int i = 0; i < 20; ++i) Queue("sale");
  Reply stats = Do("GET", "/api/queue/stats");
  // Twenty pending items are still normal, and the raw reply has no overflow fields at all. The
  // next one queued, the 21st, brings the warning.
  EXPECT_EQ(stats.raw, "{\"canceled\":0,\"dead\":0,\"delivered\":0,\"pending\":20,\"read\":0,\"sending\":0,\"sent\":0}\n");
  outbox::Item receipt = Queue("Receipt");
  stats = Do("GET", "/api/queue/stats");
  EXPECT_EQ(stats.body["overflow_warning"], true);
  EXPECT_EQ(stats.body["overflow_message"],
            "21 messages are backed up. They will be sent gradually over the next few minutes.");

  struct LimitCase {
    const char* query;
    size_t count;
  } limits[] = {{"", 21}, {"?limit=0", 21}, {"?limit=-5", 21}, {"?limit=501", 21}, {"?limit=x", 21}, {"?limit=5", 5}};
  for (const auto& c : limits) {
    SCOPED_TRACE(c.query);
    Reply list = Do("GET", std::string("/api/queue/list") + c.query);
    ASSERT_EQ(list.status, 200);
    EXPECT_EQ(list.body["items"].size(), c.count);
  }
  // The receipt was queued last and comes first, even though the clock did not move between the
  // items.
  Reply list = Do("GET", "/api/queue/list?limit=1");
  EXPECT_EQ(list.body["next_ready_at"], Json::object());
  EXPECT_FALSE(list.body.contains("next_receipt_ready_at"));
  const Json& entry = list.body["items"][0];
  // Empty values are sent as "" and not left out, so an entry has the same 14 fields whatever the
  // item holds.
  EXPECT_EQ(entry.size(), 14u);
  EXPECT_EQ(entry["id"], receipt.ID);
  EXPECT_EQ(entry["file_path"], "");
  EXPECT_EQ(entry["last_error"], "");
  EXPECT_EQ(entry["next_send_eligible_at"], entry["next_attempt_at"]);

  Reply one = Do("GET", "/api/queue/item/" + receipt.ID);
  EXPECT_EQ(one.body["id"], receipt.ID);
  EXPECT_EQ(one.body["voucher"], "Receipt");
  EXPECT_EQ(Do("GET", "/api/queue/item/01NOPE").status, 404);

  // Cancel by voucher type, case-insensitively; then an unknown item; then everything.
  EXPECT_EQ(Post("/api/queue/cancel", {{"voucher", "receipt"}, {"extra", 1}}).body,
            (Json{{"canceled", 1}, {"success", true}}));
  // Cancelling an item that does not exist counts as done, so a repeated cancel does no harm.
  // Reading or resending the same ID reports an error instead.
  EXPECT_EQ(Post("/api/queue/item/01NOPE/cancel", Json::object()).body, (Json{{"success", true}}));
  EXPECT_EQ(Do("POST", "/api/queue/cancel", "").body["canceled"], 20);

  // A dead item can be sent again: pending, attempts unchanged.
  Reply resend = Do("POST", "/api/queue/item/" + receipt.ID + "/resend");
  EXPECT_EQ(resend.body, (Json{{"success", true},
                               {"message", "Requeued for resend"},
                               {"message_id", receipt.ID},
                               {"status", "pending"}}));
  EXPECT_EQ(Do("POST", "/api/queue/item/01NOPE/resend").body["error"], "item not found or currently sending");
}

// Only an empty body means "every voucher type"; a body that says something unreadable is
// refused and ends nothing.
TEST_F(ApiTest, CancelQueueRefusesABodyItCannotRead) {
  Queue("sale");
  Queue("receipt");
  struct Case {
    const char* name;
    const char* body;
    // Compared as a prefix: for the malformed body the rest is the parser's wording, and for the
    // others the text may go on after the part given here.
    const char* error;
  };
  const Case cases[] = {
      {"malformed", "{\"voucher\": \"sale\"", "invalid json: "},
      {"voucher a number", "{\"voucher\": 5}", "invalid json: json: cannot unmarshal number into field voucher"},
      {"voucher a list", "{\"voucher\": [\"sale\"]}", "invalid json: json: cannot unmarshal array into field"},
      {"not an object", "[\"sale\"]", "invalid json: json: cannot unmarshal array into object"},
      {"a bare string", "\"sale\"", "invalid json: json: cannot unmarshal string into object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = Do("POST", "/api/queue/cancel", c.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body["success"], false);
    EXPECT_TRUE(r.body["error"].get<std::string>().starts_with(c.error)) << r.raw;
  }
  // Both items must have survived all the refused requests; a body misread as "everything" would
  // have ended them.
  auto stats = outbox_->Stats();
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->Pending, 2);

  EXPECT_EQ(Do("POST", "/api/queue/cancel", "{}").body["canceled"], 2) << "an object without voucher means all";
  // The cancel before this emptied the queue, so a new item is needed to show that a body of
  // spaces and line breaks does the same as an empty one.
  Queue("sale");
  EXPECT_EQ(Do("POST", "/api/queue/cancel", " \n").body["canceled"], 1) << "an empty body means all";
}

TEST_F(ApiTest, DeleteForEveryoneRevokesAndCleansPublicFiles) {
  fs::path pub = dir_ / "public" / "Invoices";
  fs::create_directories(pub);
  // One file lies inside the public folder and one outside it. Deleting a message may remove the
  // first from disk but has to leave the second, which belongs to the user.
  fs::path public_pdf = pub / "a.pdf";
  fs::path private_pdf = dir_ / "keep.pdf";
  std::ofstream(public_pdf) << "x";
  std::ofstream(private_pdf) << "x";

  RecordingSender sender;
  // Two IDs for each item, as when text and file go out separately, so that a delete can fail for
  // both or for just one.
  sender.ids = {"ID1", "ID2"};
  outbox::Item a = Queue("sale", public_pdf.string());
  outbox::Item b = Queue("sale", private_pdf.string());
  SendAll(sender);
  // Queued after SendAll, so it stays unsent and has no message IDs.
  outbox::Item pending = Queue("sale", private_pdf.string());

  session_->connected = false;
  Reply down = Do("POST", "/api/queue/item/" + a.ID + "/delete");
  EXPECT_EQ(down.status, 400);
  EXPECT_EQ(down.body, (Json{{"success", false},
                             {"message",
                              "WhatsApp is not connected. Connect WhatsApp in the dashboard to delete messages for "
                              "everyone."}}));

  session_->connected = true;
  session_->failing_ids = {"ID1", "ID2"};
  // When no revoke succeeds, the reply joins the errors with "; " and the item stays "sent", so
  // the delete can be tried again.
  Reply all_failed = Do("POST", "/api/queue/item/" + a.ID + "/delete");
  EXPECT_EQ(all_failed.status, 500);
  EXPECT_EQ(all_failed.body["message"],
            "Failed to delete message on WhatsApp: revoke ID1 refused; revoke ID2 refused");
  EXPECT_EQ((*outbox_->Get(a.ID))->Status, "sent");

  // ID1 is refused and ID2 goes through. One success is enough: the item becomes "deleted" and its
  // public file goes.
  session_->failing_ids = {"ID1"};
  Reply partial = Do("POST", "/api/queue/item/" + a.ID + "/delete");
  EXPECT_EQ(partial.body, (Json{{"message", "Message deleted for everyone"}, {"success", true}}));
  EXPECT_EQ((*outbox_->Get(a.ID))->Status, "deleted");
  EXPECT_FALSE(fs::exists(public_pdf));

  // The shorter path without "item" reaches the same operation. ID1 is still refused here, so this
  // is again a partial success.
  Reply other_route = Do("POST", "/api/queue/" + b.ID + "/delete");
  EXPECT_EQ(other_route.status, 200);
  EXPECT_TRUE(fs::exists(private_pdf));

  size_t revokes_before = session_->revoked.size();
  EXPECT_EQ(Do("POST", "/api/queue/item/" + pending.ID + "/delete").status, 200);
  EXPECT_EQ(session_->revoked.size(), revokes_before);  // nothing was sent, nothing to revoke
  EXPECT_EQ((*outbox_->Get(pending.ID))->Status, "deleted");
  EXPECT_EQ(Do("POST", "/api/queue/item/01NOPE/delete").status, 404);
}

TEST_F(ApiTest, DeleteNeverLeavesThePublicFolder) {
  fs::path pub = dir_ / "public";
  fs::path outside = dir_ / "outside";
  fs::create_directories(pub);
  fs::create_directories(outside);
  // The link's path starts with the public folder but leads outside. Creating one can be forbidden
  // on a machine, and then the test is skipped, as it could prove nothing.
  if (std::string why = platform::testing::MakeDirectoryLink(outside.string(), (pub / "link").string()); !why.empty())
    GTEST_SKIP() << "cannot make a folder link here: " << why;
  std::ofstream(outside / "secret.pdf") << "x";
  std::ofstream(dir_ / "sibling.pdf") << "x";
  outbox::Item via_link = Queue("sale", (pub / "link" / "secret.pdf").string());
  // As text this path begins with the public folder too, but ".." leads to dir_/sibling.pdf. A
  // comparison of prefixes would take both files for public ones.
  outbox::Item via_dots = Queue("sale", (pub.string() + "/../sibling.pdf"));
  // The session is not connected, yet both deletes succeed: the items were never sent, so there is
  // nothing to revoke. The items are deleted and the files stay.
  EXPECT_EQ(Do("POST", "/api/queue/item/" + via_link.ID + "/delete").status, 200);
  EXPECT_EQ(Do("POST", "/api/queue/item/" + via_dots.ID + "/delete").status, 200);
  EXPECT_TRUE(fs::exists(outside / "secret.pdf"));
  EXPECT_TRUE(fs::exists(dir_ / "sibling.pdf"));
}

TEST_F(ApiTest, SafetyEndpoints) {
  Reply status = Do("GET", "/api/safety/status");
  EXPECT_EQ(status.body["paused"], false);
  EXPECT_EQ(status.body["pause_reason"], "");
  // The field is left out while sending is not paused, so a client has to test for its presence.
  EXPECT_FALSE(status.body.contains("paused_until"));
  EXPECT_EQ(status.body["quiet_hours"], (Json{{"enabled", false}, {"end_hour", 21}, {"start_hour", 9}}));
  EXPECT_TRUE(status.body["variation"].contains("sampled"));

  // Taken from the fixture's clock, which stands still here, so the pause cannot run out by itself
  // and it is the resume call that ends it.
  TimePoint until = state_.now() + std::chrono::minutes(30);
  outbox_->Pause(until, "temporary ban");
  status = Do("GET", "/api/safety/status");
  EXPECT_EQ(status.body["paused"], true);
  EXPECT_EQ(status.body["paused_until"], FormatRFC3339Seconds(until, true));
  EXPECT_EQ(Do("POST", "/api/safety/resume").body, (Json{{"success", true}}));
  EXPECT_EQ(Do("GET", "/api/safety/status").body["paused"], false);

  EXPECT_EQ(Post("/api/safety/quiet-hours", {{"enabled", true}, {"start_hour", 8}, {"end_hour", 20}}).status, 200);
  // Reads the setting back through its own endpoint, which shows that the post was kept and not
  // merely accepted.
  EXPECT_EQ(Do("GET", "/api/safety/quiet-hours").body, (Json{{"enabled", true}, {"end_hour", 20}, {"start_hour", 8}}));
  Reply invalid = Post("/api/safety/quiet-hours", {{"enabled", true}, {"start_hour", 25}});
  EXPECT_EQ(invalid.status, 400);
  EXPECT_EQ(Post("/api/safety/quiet-hours", {{"enabled", "yes"}}).status, 400);

  // Records that the number is not on WhatsApp. The outbox keeps bare digits, and the API adds the
  // plus sign for display.
  outbox_->StoreNumberVerdict("919876543210", false);
  Reply numbers = Do("GET", "/api/safety/invalid-numbers");
  EXPECT_EQ(numbers.body["count"], 1);
  EXPECT_EQ(numbers.body["numbers"][0]["display"], "+919876543210");
  EXPECT_EQ(Do("POST", "/api/safety/reset-variation").body, (Json{{"success", true}}));
}

TEST_F(ApiTest, WhatsAppEndpoints) {
  session_->connected = true;
  session_->state = whatsapp::kStateConnected;
  EXPECT_EQ(Do("GET", "/api/whatsapp/qr").body, (Json{{"qr", ""}, {"state", "connected"}}));
  session_->connected = false;
  session_->state = whatsapp::kStateAwaitingQR;
  session_->qr = "2@pairing,code";
  Reply qr = Do("GET", "/api/whatsapp/qr");
  // The session supplies the pairing code as text; the API draws it and returns a PNG as a data
  // URL that a page can show directly. While connected, the same field is an empty string.
  EXPECT_EQ(qr.body["qr"].get<std::string>().rfind("data:image/png;base64,", 0), 0u);

  EXPECT_EQ(Do("POST", "/api/whatsapp/logout").body, (Json{{"success", true}}));
  // The logout endpoint also reconnects: the fake goes from logged out to awaiting a QR code, so
  // the user can pair again without another request.
  EXPECT_EQ(session_->reconnects, 1);
  EXPECT_EQ(session_->State(), whatsapp::kStateAwaitingQR);
  Reply reset = Do("POST", "/api/whatsapp/reset");
  EXPECT_EQ(reset.status, 500);
  EXPECT_EQ(reset.body["error"], "whatsapp: reset failed");

  // Replaces the session under the running server, between two requests. The basic session offers
  // no lifecycle calls, so reconnect answers 503, while status derives "connected" from Connected
  // and reports no QR code.
  state_.Client = std::make_shared<BasicSession>();
  Reply basic = Do("POST", "/api/whatsapp/reconnect");
  EXPECT_EQ(basic.status, 503);
  EXPECT_EQ(basic.body["error"], "lifecycle not supported by current client");
  Reply status = Do("GET", "/api/status");
  EXPECT_EQ(status.body["state"], "connected");
  EXPECT_EQ(status.body["has_qr"], false);
}

TEST_F(ApiTest, StatusAndHealth) {
  session_->state = whatsapp::kStateAwaitingQR;
  session_->qr = "2@code";
  Queue("sale");
  Reply st = Do("GET", "/api/status");
  // Compared as raw text, which fixes the order of the fields as well as their values. The 42
  // comes from the start time set 42.9 seconds back.
  EXPECT_EQ(st.raw,
            "{\"connected\":false,\"authenticated\":false,\"version\":\"1.0.32\",\"uptime_sec\":42,"
            "\"cluster_mode\":\"standalone\",\"phone_number\":\"\",\"state\":\"awaiting_qr\",\"has_qr\":true,"
            "\"queue\":{\"pending\":1,\"sending\":0,\"sent\":0,\"dead\":0,\"delivered\":0,\"read\":0,\"canceled\":0},"
            "\"daily_limit\":{\"sent\":0,\"limit\":100000,\"ramp_day\":0}}\n");
  EXPECT_EQ(Do("GET", "/api/health").raw,
            "{\"status\":\"disconnected\",\"connected\":false,\"authenticated\":false,\"version\":\"1.0.32\","
            "\"uptime_sec\":42}\n");

  ASSERT_TRUE(outbox_->Close());  // every store read fails from here on
  st = Do("GET", "/api/status");
  // Status still answers when the store cannot be read: just the queue counts are left out, and
  // the rest of the reply stays usable.
  EXPECT_EQ(st.status, 200);
  EXPECT_FALSE(st.body.contains("queue"));
  EXPECT_TRUE(st.body.contains("daily_limit"));

  // Without a session, the fields that come from it are missing, not empty. With one that has no
  // number yet, phone_number was "".
  state_.Client = nullptr;
  st = Do("GET", "/api/status");
  EXPECT_FALSE(st.body.contains("state"));
  EXPECT_FALSE(st.body.contains("phone_number"));
  EXPECT_EQ(Do("GET", "/api/nope").status, 404);
  // A known path with the wrong method gives 405, an unknown path 404.
  EXPECT_EQ(Do("POST", "/api/status").status, 405);
}

TEST_F(ApiTest, DiagnosticsReportsEveryCheck) {
  // The API's own listener stands in for the internet and for Tally: any HTTP answer will do.
  const std::string self = "127.0.0.1:" + std::to_string(server_->Port());
  state_.InternetProbe = self;
  state_.TallyAddress = self;
  state_.ConnectorClassRegistered = [] { return true; };
  session_->connected = true;
  // One more than the 20 that count as normal, so that the queue is the single check that fails;
  // that alone makes all_good false.
  for (int i = 0; i < 21; ++i) Queue("sale");
  Reply r = Do("GET", "/api/diagnostics");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body["all_good"], false);
  ASSERT_EQ(r.body["checks"].size(), 7u);
  for (const auto& c : r.body["checks"]) EXPECT_EQ(c["pass"], c["name"] != "Message Queue") << c.dump();
  // The checks are read by position, so their order is part of what this test fixes: 0 is the
  // internet, 3 the QR code, 4 the queue, 5 the COM class and 6 Tally.
  EXPECT_EQ(r.body["checks"][3]["message"], "WhatsApp already connected hai. QR check skipped.");
  EXPECT_EQ(r.body["checks"][4]["message"], "21 messages pending hain. Sab dheere-dheere send honge.");

  platform::testing::ClosedPort closed_port;
  const std::string closed = closed_port.Address();
  state_.InternetProbe = closed;
  state_.TallyAddress = closed;
  // Emptying the queue turns its check to a pass, while the two probes, now aimed at a closed
  // port, turn to failures.
  ASSERT_TRUE(outbox_->CancelQueue("all"));
  r = Do("GET", "/api/diagnostics");
  EXPECT_EQ(r.body["checks"][0]["pass"], false);
  EXPECT_EQ(r.body["checks"][4]["pass"], true);
  EXPECT_EQ(r.body["checks"][6]["pass"], false);
}

TEST_F(ApiTest, DiagnosticsFindsTheConnectorClassInEitherHive) {
  platform::testing::TempEnv env;
  const std::string self = "127.0.0.1:" + std::to_string(server_->Port());
  state_.InternetProbe = self;
  state_.TallyAddress = self;
  // Makes a new request at each call, so the second one sees the key created in between.
  // ConnectorClassRegistered is left unset here, which makes the check look in the registry
  // itself.
  auto com_check = [&] { return Do("GET", "/api/diagnostics").body["checks"][5]; };
  EXPECT_EQ(com_check()["message"], "Parlevox COM DLL register nahi hai. Setup dubara run karein.");
  // A per-user registration shows through HKEY_CLASSES_ROOT.
  auto key = platform::RegistryKey::Create(platform::Hive::kCurrentUser,
                                           std::string("Software\\Classes\\") + std::string(kConnectorClassKey),
                                           platform::Access::kReadWrite);
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ(com_check(), (Json{{"message", "COM DLL sahi se registered hai."}, {"name", "COM DLL Registration"},
                               {"pass", true}}));
}

TEST_F(ApiTest, RestartRepliesInFullBeforeTheProcessEnds) {
  struct ExitProbe {
    std::mutex mu;
    std::condition_variable cv;
    bool reply_read = false;
    std::vector<int> codes;
  };
  // Shared with the hook, so the probe stays alive even if the hook is still running when the test
  // body ends.
  auto probe = std::make_shared<ExitProbe>();
  // With no delay the exit follows at once, the hardest case for getting the reply out first.
  state_.RestartDelay = std::chrono::milliseconds(0);
  state_.Exit = [probe](int code) {
    std::unique_lock l(probe->mu);
    // The process may only end once the caller has the whole reply.
    bool ok = probe->cv.wait_for(l, std::chrono::seconds(10), [&] { return probe->reply_read; });
    probe->codes.push_back(ok ? code : -1);
    probe->cv.notify_all();
  };
  for (const char* path : {"/api/service/restart", "/api/admin/restart-service"}) {
    SCOPED_TRACE(path);
    {
      std::lock_guard l(probe->mu);
      // Has to be cleared before the second request, or the hook would find the flag from the
      // first round and not wait.
      probe->reply_read = false;
    }
    Reply r = Do("POST", path);
    EXPECT_EQ(r.status, 200);
    if (std::string_view(path) == "/api/service/restart")
      EXPECT_EQ(r.raw,
                "{\"message\":\"Service is restarting. Reload the page in 10–15 seconds.\",\"restart_delay_sec\":10,"
                "\"success\":true}\n");
    else
      EXPECT_EQ(r.raw, "{\"success\":true}\n");
    std::unique_lock l(probe->mu);
    // Counted under the lock and before the flag is set. The hook adds its code after seeing the
    // flag, so a larger count later means that this request's exit was called.
    size_t before = probe->codes.size();
    probe->reply_read = true;
    probe->cv.notify_all();
    // Waiting releases the lock, which lets the hook wake, add its code and signal back.
    ASSERT_TRUE(probe->cv.wait_for(l, std::chrono::seconds(10), [&] { return probe->codes.size() > before; }));
    // Both routes end the process with code 1, though their replies differ; -1 would mean that the
    // hook gave up waiting.
    EXPECT_EQ(probe->codes.back(), 1);
  }
  EXPECT_TRUE(log_->Contains("service: hard restart requested via API"));
  EXPECT_TRUE(log_->Contains("admin: service restart requested via auto-fix"));
}

TEST_F(ApiTest, StartServiceMapsTheServiceManagerAnswer) {
  struct Case {
    const char* name;
    std::function<Status()> result;
    int status;
    std::string raw;
  } cases[] = {
      {"started", [] { return Ok(); }, 200, "{\"success\":true}\n"},
      {"access denied", [] { return Status(Fail(Error(platform::ErrAccessDenied))); }, 200,
       "{\"success\":false,\"needs_elevation\":true}\n"},
      {"not installed", [] { return Status(Fail(Error(platform::ErrServiceNotInstalled))); }, 500,
       "{\"success\":false,\"error\":\"The specified service does not exist as an installed service.\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string asked;
    // The hook refers to asked and c by reference, which holds because Do returns before the round
    // ends and the next round sets a new hook.
    state_.StartService = [&](const Context&, std::string_view name) {
      asked = name;
      return c.result();
    };
    Reply r = Do("POST", "/api/admin/start-service");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.raw, c.raw);
    // The service name is fixed by the API; the request carries no name.
    EXPECT_EQ(asked, "ParlevoxConnector");
  }
  EXPECT_TRUE(log_->Contains("admin: start service failed"));
}

}  // namespace
}  // namespace parlevo::httpapi
