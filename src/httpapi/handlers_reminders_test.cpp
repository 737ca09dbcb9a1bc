#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "httpapi/state.hpp"
#include "outbox/outbox.hpp"
#include "reminder/engine.hpp"
#include "tally/testing/fake_tally.hpp"

namespace parlevo::httpapi {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class ReminderHandlersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("reminder-api-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    box_ = std::move(outbox::Open((dir_ / "outbox.db").string()).value());
    state_.Outbox = box_.get();
    state_.DataDir = dir_.string();
    state_.Reminders = reminder::NewEngine(dir_.string(), box_.get(), Logger());
    state_.Reminders->TallyRequestTimeout = 500ms;
  }
  void TearDown() override {
    state_.Reminders.reset();
    box_.reset();
    fs::remove_all(dir_);
  }

  // Calls a handler and returns status and parsed body.
  std::pair<int, json::Json> Call(void (State::*fn)(Request&, Response&), std::string body = "") {
    Request req;
    req.method = body.empty() ? "GET" : "POST";
    req.body = std::move(body);
    Response res;
    (state_.*fn)(req, res);
    return {res.status, json::Parse(res.body).value_or(json::Json())};
  }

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
  State state_;
};

TEST_F(ReminderHandlersTest, SettingsAreSavedWholeAndRefusedWithUnknownKeys) {
  auto [status, got] = Call(&State::handleGetReminderConfig);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(got, json::Parse(json::Encode(reminder::ToJSON(reminder::DefaultConfig()))).value());

  auto [bad, err] = Call(&State::handleSaveReminderConfig, R"({"enabled":true,"frequncy_days":2})");
  EXPECT_EQ(bad, 400);
  EXPECT_EQ(err["success"], false);
  EXPECT_NE(err["error"].get<std::string>().find("unknown field \"frequncy_days\""), std::string::npos) << err;
  EXPECT_FALSE(fs::exists(dir_ / "reminder_config.json"));
  EXPECT_EQ(Call(&State::handleSaveReminderConfig, R"({"tally_port":"9000"})").first, 400);
  EXPECT_EQ(Call(&State::handleSaveReminderConfig, " ").first, 400);

  auto [ok, saved] = Call(&State::handleSaveReminderConfig, R"({"enabled":true})");
  EXPECT_EQ(ok, 200);
  EXPECT_EQ(saved, json::Parse(R"({"success":true})").value());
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
  ASSERT_EQ(preview["parties"].size(), 5u) << preview;  // unfiltered, ungrouped
  EXPECT_EQ(preview["parties"][0]["party_name"], "Sharma Traders");
  EXPECT_EQ(preview["parties"][0]["bills"][0]["bill_ref"], "INV-101");
  EXPECT_EQ(preview["parties"][0]["bills"][0]["overdue_days"], 10);

  auto [triggered, trigger] = Call(&State::handleReminderTrigger, "{}");
  EXPECT_EQ(triggered, 200);
  EXPECT_EQ(trigger, json::Parse(R"({"success":true,"queued":3})").value());
  auto logs = Call(&State::handleReminderHistory).second["logs"];
  ASSERT_EQ(logs.size(), 3u);
  EXPECT_EQ(logs[0]["status"], "queued");
  EXPECT_FALSE(logs[0].contains("error"));

  EXPECT_EQ(Call(&State::handleCancelReminderQueue, "{}").second, json::Parse(R"({"success":true,"canceled":3})").value());
  EXPECT_EQ(Call(&State::handleCancelReminderQueue, "{}").second, json::Parse(R"({"success":true,"canceled":0})").value());
  for (const auto& item : box_->List(0).value_or(std::vector<outbox::Item>{})) {
    EXPECT_EQ(item.Status, "dead");
    EXPECT_EQ(item.LastError, "Canceled by user from dashboard");
  }

  tally_.SetCompanies({});
  EXPECT_EQ(Call(&State::handleReminderPreview).second, json::Parse(R"({"parties":null})").value());
}

TEST_F(ReminderHandlersTest, FailuresReplyWithTheirStatus) {
  tally_.SetMode(tally::testing::Mode::kNoCompany);
  ASSERT_EQ(Call(&State::handleSaveReminderConfig, EnabledConfig()).first, 200);
  auto [status, err] = Call(&State::handleReminderTrigger, "{}");
  EXPECT_EQ(status, 500);
  EXPECT_EQ(err["error"], "fetch active companies failed: xml unmarshal failed: tally: Could not find Company ''");
  EXPECT_EQ(Call(&State::handleReminderPreview).first, 500);
  EXPECT_TRUE(box_->List(0).value_or(std::vector<outbox::Item>{}).empty());

  auto refused = Call(&State::handleTestTallyConnection, R"({"host":"127.0.0.1","port":1})");
  EXPECT_EQ(refused.first, 500);
  EXPECT_TRUE(refused.second["error"].get<std::string>().starts_with("ping failed: ")) << refused.second;

  state_.Reminders.reset();
  for (auto fn : {&State::handleGetReminderConfig, &State::handleReminderPreview, &State::handleReminderHistory}) {
    auto [code, body] = Call(fn);
    EXPECT_EQ(code, 503);
    EXPECT_EQ(body["error"], "Reminder engine not initialized");
  }
  state_.Outbox = nullptr;
  EXPECT_EQ(Call(&State::handleCancelReminderQueue, "{}").second["error"], "Outbox not initialized");
}

}  // namespace
}  // namespace parlevo::httpapi
