/*
 * Exercises the reminder and template handlers by calling State's methods directly with hand-built
 * requests, without a server or routing. The fixture gives each case its own folder, a real outbox
 * database and a reminder engine, with a fake Tally answering on a local port. Most cases save a
 * config aimed at that fake first, then preview or trigger, and read the result back through
 * another handler or from the outbox itself. Handlers share one State, so what an earlier call in
 * a case saved or queued is seen by the later ones.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <random>

#include "httpapi/state.hpp"
#include "outbox/outbox.hpp"
#include "reminder/engine.hpp"
#include "tally/testing/fake_tally.hpp"

namespace parlevo::httpapi {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Templates is not set up here; a case that uses the template handlers must assign
// state_.Templates first.
class ReminderHandlersTest : public ::testing::Test {
 protected:
  // The outbox has to be opened before the engine is made, because the engine and state_ are both
  // handed a plain pointer to it.
  void SetUp() override {
    // A name of its own per case: Wine reuses process IDs quickly, and ctest runs cases side by side.
    dir_ = fs::temp_directory_path() /
           ("reminder-api-" + std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    box_ = std::move(outbox::Open((dir_ / "outbox.db").string()).value());
    state_.Outbox = box_.get();
    state_.DataDir = dir_.string();
    state_.Reminders = reminder::NewEngine(dir_.string(), box_.get(), Logger());
    // A short timeout keeps a case from hanging when a Tally request gets no answer.
    state_.Reminders->TallyRequestTimeout = 500ms;
  }
  // Runs in reverse of SetUp: the engine goes before the outbox it points to, and the outbox
  // before the folder that holds its database, since Windows refuses to delete a file that is
  // still open.
  void TearDown() override {
    state_.Reminders.reset();
    box_.reset();
    fs::remove_all(dir_);
  }

  // Calls a handler and returns status and parsed body.
  std::pair<int, json::Json> Call(void (State::*fn)(Request&, Response&), std::string body = "") {
    Request req;
    // Read before the body is moved from on the next line. An empty body makes the request a GET,
    // which is why actions without parameters are called with "{}".
    req.method = body.empty() ? "GET" : "POST";
    req.body = std::move(body);
    Response res;
    (state_.*fn)(req, res);
    // A reply that is not JSON comes back as null, so the caller's comparison fails with a
    // readable value.
    return {res.status, json::Parse(res.body).value_or(json::Json())};
  }

  // The default settings, switched on and pointed at the fake Tally's port. PDF sending is turned
  // off for these cases.
  std::string EnabledConfig() {
    auto c = reminder::DefaultConfig();
    c.Enabled = true;
    c.TallyHost = "127.0.0.1";
    c.TallyPort = tally_.port();
    c.SendAsPDF = false;
    return json::Encode(reminder::ToJSON(c));
  }

  tally::testing::FakeTally tally_;
  fs::path dir_;
  std::unique_ptr<outbox::Outbox> box_;
  // Declared last so that it is destroyed first, while the outbox it points to still exists.
  State state_;
};

TEST_F(ReminderHandlersTest, SettingsAreSavedWholeAndRefusedWithUnknownKeys) {
  auto [status, got] = Call(&State::handleGetReminderConfig);
  EXPECT_EQ(status, 200);
  // Nothing has been saved yet, so the defaults come back. They are encoded and parsed again so
  // both sides are the same JSON type.
  EXPECT_EQ(got, json::Parse(json::Encode(reminder::ToJSON(reminder::DefaultConfig()))).value());

  // The key is misspelt on purpose: the reply must name it, and the valid "enabled" beside it must
  // not be saved either.
  auto [bad, err] = Call(&State::handleSaveReminderConfig, R"({"enabled":true,"frequncy_days":2})");
  EXPECT_EQ(bad, 400);
  EXPECT_EQ(err["success"], false);
  EXPECT_NE(err["error"].get<std::string>().find("unknown field \"frequncy_days\""), std::string::npos) << err;
  EXPECT_FALSE(fs::exists(dir_ / "reminder_config.json"));
  // A port given as a string is refused and not converted, and a blank body is no config at all.
  EXPECT_EQ(Call(&State::handleSaveReminderConfig, R"({"tally_port":"9000"})").first, 400);
  EXPECT_EQ(Call(&State::handleSaveReminderConfig, " ").first, 400);

  auto [ok, saved] = Call(&State::handleSaveReminderConfig, R"({"enabled":true})");
  EXPECT_EQ(ok, 200);
  EXPECT_EQ(saved, json::Parse(R"({"success":true})").value());
  // Saving replaces the whole object: the host and port the body left out read back as empty and
  // 0, not as the defaults or the earlier values.
  auto after = Call(&State::handleGetReminderConfig).second;
  EXPECT_EQ(after["enabled"], true);
  EXPECT_EQ(after["tally_host"], "");
  EXPECT_EQ(after["tally_port"], 0);
  EXPECT_EQ(after["excluded_parties"], json::Json::array());
}

TEST_F(ReminderHandlersTest, TallyConnectionPreviewTriggerHistoryAndCancel) {
  auto [tested, companies] = Call(&State::handleTestTallyConnection,
                                  R"({"host":"127.0.0.1","port":)" + std::to_string(tally_.port()) + "}");
  EXPECT_EQ(tested, 200);
  EXPECT_EQ(companies, json::Parse(R"({"success":true,"companies":["Acme Traders"]})").value());

  // Nothing logged or queued yet: the lists are null.
  EXPECT_EQ(Call(&State::handleReminderHistory).second, json::Parse(R"({"logs":null})").value());
  ASSERT_EQ(Call(&State::handleSaveReminderConfig, EnabledConfig()).first, 200);
  auto [previewed, preview] = Call(&State::handleReminderPreview);
  EXPECT_EQ(previewed, 200);
  // The preview also lists parties that would not be reminded, which is why it shows five while
  // the trigger below queues three.
  ASSERT_EQ(preview["parties"].size(), 5u) << preview;  // unfiltered, ungrouped
  EXPECT_EQ(preview["parties"][0]["party_name"], "Sharma Traders");
  EXPECT_EQ(preview["parties"][0]["bills"][0]["bill_ref"], "INV-101");
  EXPECT_EQ(preview["parties"][0]["bills"][0]["overdue_days"], 10);

  auto [triggered, trigger] = Call(&State::handleReminderTrigger, "{}");
  EXPECT_EQ(triggered, 200);
  EXPECT_EQ(trigger, json::Parse(R"({"success":true,"queued":3})").value());
  // The log must have one entry for each of the three queued reminders, with no "error" key on an
  // entry that has none.
  auto logs = Call(&State::handleReminderHistory).second["logs"];
  ASSERT_EQ(logs.size(), 3u);
  EXPECT_EQ(logs[0]["status"], "queued");
  EXPECT_FALSE(logs[0].contains("error"));

  // The first call cancels the three queued reminders. The second finds nothing left to cancel,
  // which is a success with 0 and not an error.
  EXPECT_EQ(Call(&State::handleCancelReminderQueue, "{}").second, json::Parse(R"({"success":true,"canceled":3})").value());
  EXPECT_EQ(Call(&State::handleCancelReminderQueue, "{}").second, json::Parse(R"({"success":true,"canceled":0})").value());
  // Cancelling keeps the rows: they end as "dead", with the reason in LastError.
  for (const auto& item : box_->List(0).value_or(std::vector<outbox::Item>{})) {
    EXPECT_EQ(item.Status, "dead");
    EXPECT_EQ(item.LastError, "Canceled by user from dashboard");
  }

  // No open company is not a failure: the preview replies with null parties.
  tally_.SetCompanies({});
  EXPECT_EQ(Call(&State::handleReminderPreview).second, json::Parse(R"({"parties":null})").value());
}

TEST_F(ReminderHandlersTest, FailuresReplyWithTheirStatus) {
  tally_.SetMode(tally::testing::Mode::kNoCompany);
  ASSERT_EQ(Call(&State::handleSaveReminderConfig, EnabledConfig()).first, 200);
  auto [status, err] = Call(&State::handleReminderTrigger, "{}");
  EXPECT_EQ(status, 500);
  // The whole text is compared because it shows each layer's prefix in front of Tally's own
  // message, which is what the user gets to read.
  EXPECT_EQ(err["error"], "fetch active companies failed: xml unmarshal failed: tally: Could not find Company ''");
  EXPECT_EQ(Call(&State::handleReminderPreview).first, 500);
  // A scan that failed must not leave reminders behind in the outbox.
  EXPECT_TRUE(box_->List(0).value_or(std::vector<outbox::Item>{}).empty());

  // Nothing is expected to listen on port 1, so the connection fails at the ping. Only the prefix
  // is checked, since the rest comes from the system.
  auto refused = Call(&State::handleTestTallyConnection, R"({"host":"127.0.0.1","port":1})");
  EXPECT_EQ(refused.first, 500);
  EXPECT_TRUE(refused.second["error"].get<std::string>().starts_with("ping failed: ")) << refused.second;

  // From here on the parts are taken away one by one, to check that handlers reply with 503 and do
  // not use a null pointer.
  state_.Reminders.reset();
  for (auto fn : {&State::handleGetReminderConfig, &State::handleReminderPreview, &State::handleReminderHistory}) {
    auto [code, body] = Call(fn);
    EXPECT_EQ(code, 503);
    EXPECT_EQ(body["error"], "Reminder engine not initialized");
  }
  state_.Outbox = nullptr;
  EXPECT_EQ(Call(&State::handleCancelReminderQueue, "{}").second["error"], "Outbox not initialized");
}

TEST_F(ReminderHandlersTest, ASendTimeOutsideTheDayIsRefused) {
  struct Case {
    int hour, minute;
    int status;
    const char* error;
  };
  // Values just outside each range, then the last and first minute of the day, which must be
  // accepted. The refused ones come first, so the defaults are still stored while they run.
  const Case cases[] = {
      {24, 0, 400, "send_time_hour must be a whole number from 0 to 23, not 24"},
      {-1, 0, 400, "send_time_hour must be a whole number from 0 to 23, not -1"},
      {11, 60, 400, "send_time_minute must be a whole number from 0 to 59, not 60"},
      {0, -5, 400, "send_time_minute must be a whole number from 0 to 59, not -5"},
      {23, 59, 200, nullptr},
      {0, 0, 200, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.hour) + ":" + std::to_string(c.minute));
    auto cfg = reminder::DefaultConfig();
    cfg.SendTimeHour = c.hour;
    cfg.SendTimeMinute = c.minute;
    auto [status, body] = Call(&State::handleSaveReminderConfig, json::Encode(reminder::ToJSON(cfg)));
    EXPECT_EQ(status, c.status);
    auto stored = Call(&State::handleGetReminderConfig).second;
    if (c.error) {
      EXPECT_EQ(body["error"], c.error);
      // Hour and minute are packed into one number to compare them together. No valid time can
      // equal a refused one: 24:00 packs to 2400, above the highest valid 2359, and 11:60 to 1160,
      // which lies between 11:59 and 12:00.
      EXPECT_NE(stored["send_time_hour"].get<int>() * 100 + stored["send_time_minute"].get<int>(), c.hour * 100 + c.minute);
    }
  }
}

TEST_F(ReminderHandlersTest, APartialTemplatesPostKeepsWhatItDoesNotName) {
  state_.Templates = NewTemplateManager((dir_ / "templates.json").string());
  MessageTemplates mine = DefaultTemplates();
  mine.Receipt = "Paid, {PartyName}";
  mine.SendReceiptPdf = true;
  mine.SafetyLevel = "safe";
  // Stores a whole record with three values unlike the defaults, so the partial save that follows
  // has something it could lose.
  ASSERT_EQ(Call(&State::handleSaveTemplates, json::Encode(TemplatesToJSON(mine))).first, 200);

  // The README's own example.
  ASSERT_EQ(Call(&State::handleSaveTemplates, R"({"send_sales_msg": true})").first, 200);
  auto got = Call(&State::handleGetTemplates).second;
  EXPECT_EQ(got["send_sales_msg"], true);
  EXPECT_EQ(got["receipt"], "Paid, {PartyName}");
  EXPECT_EQ(got["sales"], DefaultTemplates().Sales);
  EXPECT_EQ(got["send_receipt_pdf"], true);
  EXPECT_EQ(got["safety_level"], "safe");
  // And after a restart, from the file.
  state_.Templates = NewTemplateManager((dir_ / "templates.json").string());
  // A new manager on the same file must give the same record, which shows the merge was written to
  // disk and not just held in memory.
  EXPECT_EQ(Call(&State::handleGetTemplates).second, got);
  // Keys it names are changed, a null switch goes back to its default, and the page's whole
  // record is stored as sent.
  ASSERT_EQ(Call(&State::handleSaveTemplates, R"({"receipt": "", "send_receipt_pdf": null})").first, 200);
  got = Call(&State::handleGetTemplates).second;
  // An empty string is a value and is kept, while null removes the switch, so its key is missing
  // from the reply altogether.
  EXPECT_EQ(got["receipt"], "");
  EXPECT_FALSE(got.contains("send_receipt_pdf"));
  EXPECT_EQ(got["send_sales_msg"], true);
  ASSERT_EQ(Call(&State::handleSaveTemplates, json::Encode(TemplatesToJSON(DefaultTemplates()))).first, 200);
  EXPECT_EQ(Call(&State::handleGetTemplates).second, json::Parse(json::Encode(TemplatesToJSON(DefaultTemplates()))).value());
}

TEST_F(ReminderHandlersTest, PreviewSaysWhoCannotBeRemindedAndStatusTellsTheNextScan) {
  tally::testing::FakeCompany c{.name = "Co"};
  // Three parties that cannot be reminded, each for its own reason: a landline number, a balance
  // without any bill, and an amount too large. The preview must list them all the same.
  c.ledgers.push_back({.name = "Landline", .phone = "080-41234567", .closing = "-1000", .typed_due = tally::testing::DaysAgo(5)});
  c.ledgers.push_back({.name = "No Bills", .mobile = "9811111111", .closing = "-1000"});
  c.ledgers.push_back({.name = "Huge", .mobile = "9822222222", .closing = "-1e60"});
  tally_.SetCompanies({c});
  ASSERT_EQ(Call(&State::handleSaveReminderConfig, EnabledConfig()).first, 200);
  auto parties = Call(&State::handleReminderPreview).second["parties"];
  ASSERT_EQ(parties.size(), 3u) << parties;
  EXPECT_EQ(parties[0]["note"], "no mobile number");
  // The landline gives no usable mobile number, so the recipient is null and not the number as
  // typed.
  EXPECT_EQ(parties[0]["recipient"], nullptr);
  EXPECT_EQ(parties[1]["note"], "balance without bill details");
  // A party can have a valid recipient and still carry a note. The ten-digit number gets the
  // country code 91 in front.
  EXPECT_EQ(parties[1]["recipient"], "919811111111");
  EXPECT_TRUE(parties[2]["note"].get<std::string>().starts_with("amount out of range")) << parties[2];

  auto [code, status] = Call(&State::handleReminderStatus);
  EXPECT_EQ(code, 200);
  EXPECT_EQ(status["enabled"], true);
  // The preview above does not count as a scan, so there is no outcome and no scan time yet,
  // though the next attempt is already known.
  EXPECT_EQ(status["last_outcome"], "");
  EXPECT_EQ(status["last_scan_at"], nullptr);
  EXPECT_TRUE(status["next_attempt_at"].is_string()) << status;
}

}  // namespace
}  // namespace parlevo::httpapi

namespace parlevo::httpapi {
namespace {

// UPI settings are checked on save; a voucher template's {UPILink} asks for the voucher's amount.
TEST_F(ReminderHandlersTest, UPISettingsAndVoucherPaymentLink) {
  auto c = reminder::DefaultConfig();
  // The space in the name part makes this ID invalid.
  c.UPIID = "acme traders@okhdfc";
  auto [bad, err] = Call(&State::handleSaveReminderConfig, json::Encode(reminder::ToJSON(c)));
  EXPECT_EQ(bad, 400);
  // rfind with position 0 matches only at the start, so this tests for a prefix.
  EXPECT_EQ(err["error"].get<std::string>().rfind("upi_id must look like name@bank", 0), 0u) << err;
  EXPECT_FALSE(fs::exists(dir_ / "reminder_config.json"));

  state_.Templates = NewTemplateManager((dir_ / "templates.json").string());
  MessageTemplates t = state_.Templates->Load();
  // With the message on and the PDF off, the queued item carries the rendered text that this case
  // compares. The inv.pdf named below is never created.
  t.SendSalesMsg = true;
  t.SendSalesPdf = false;
  t.Sales = "Bill {VoucherNo}: \u20B9{Amount}\nPay by UPI: {UPILink}\n- {CompanyName}";
  ASSERT_TRUE(state_.Templates->Save(t));
  // Posts the same sale voucher each time and returns the text that was queued, so two calls
  // differ only by the settings saved in between. Without a message ID it returns an empty string,
  // which fails the comparison.
  auto send = [&] {
    auto [status, body] = Call(&State::handleSendFileWithMessage,
                               json::Encode(json::Ordered{{"recipient", "9876543210"},
                                                          {"file_path", (dir_ / "inv.pdf").string()},
                                                          {"message", "__TEMPLATE__[PartyName]Zed[CompanyName]Acme & Co"
                                                                      "[VoucherNo]INV-7[Amount]1,250.50"},
                                                          {"voucher_type", "sale"}}));
    EXPECT_EQ(status, 200) << body;
    if (!body["message_id"].is_string()) return std::string();
    return box_->Get(body["message_id"].get<std::string>()).value()->Text;
  };
  // No UPI ID yet: the link's line is left out.
  EXPECT_EQ(send(), "Bill INV-7: \u20B91,250.50\n- Acme & Co");
  c.UPIID = "acme@okhdfc";
  ASSERT_EQ(Call(&State::handleSaveReminderConfig, json::Encode(reminder::ToJSON(c))).first, 200);
  // The link takes the amount without its comma, 1,250.50 becoming 1250.50. Spaces turn into %20
  // and the ampersand in the company name into %26, since a bare one would end the pn parameter
  // early.
  EXPECT_EQ(send(), "Bill INV-7: \u20B91,250.50\nPay by UPI: upi://pay?pa=acme@okhdfc&pn=Acme%20%26%20Co&am=1250.50"
                    "&cu=INR&tn=Acme%20%26%20Co%20bill%20INV-7\n- Acme & Co");
}

// The preview marks parties a gentle reminder would go to; the collections figures start empty.
TEST_F(ReminderHandlersTest, PreviewMarksGentleRemindersAndCollectionsStartEmpty) {
  auto c = json::Parse(EnabledConfig()).value();
  // 30 is the highest value allowed; 31 is refused further down.
  c["pre_due_days"] = 30;
  ASSERT_EQ(Call(&State::handleSaveReminderConfig, c.dump()).first, 200);
  auto parties = Call(&State::handleReminderPreview).second["parties"];
  // The five parties of the plain preview, plus one that has nothing overdue but a bill due within
  // the 30 days.
  ASSERT_EQ(parties.size(), 6u) << parties;
  size_t gentle = 0;
  for (const auto& p : parties) {
    if (p["kind"] != "before_due") {
      EXPECT_EQ(p["kind"], "overdue");
      continue;
    }
    ++gentle;
    EXPECT_EQ(p["party_name"], "Future Ltd");  // Sharma Traders' bill not yet due stays with its overdue one
    // Negative days count down to the due date: -29 means due in 29 days, which is within 30. The
    // total is the sum of these coming bills, as the party has nothing overdue.
    EXPECT_EQ(p["bills"][0]["overdue_days"], -29);
    EXPECT_EQ(p["total_overdue"], 3000);
  }
  EXPECT_EQ(gentle, 1u);
  c["pre_due_days"] = 31;
  EXPECT_EQ(Call(&State::handleSaveReminderConfig, c.dump()).second["error"],
            "pre_due_days must be a whole number from 0 to 30, not 31");

  auto [status, sum] = Call(&State::handleReminderCollections);
  EXPECT_EQ(status, 200);
  // With no reminder sent yet the reply still has all its keys, with zero amounts and an empty
  // array for the parties, not null.
  EXPECT_EQ(sum, json::Parse(R"({"days":30,"reminded_amount":0.0,"collected_within_7_days":0.0,)"
                             R"("collected_within_30_days":0.0,"parties":[]})").value());
}

}  // namespace
}  // namespace parlevo::httpapi
