/*
 * Checks how message bodies are reduced to fingerprints and how a stored window of recent
 * fingerprints is judged for repetition. The fixture gives each of its tests a new store. There
 * noteBodySent appends a fingerprint to the JSON list under kMetaVariationWindow in the "meta"
 * bucket, Variation summarises that list, and ResetVariation removes it. RawWindow and PutWindow
 * bypass these calls to read or plant the stored text itself, so its exact format and its damaged
 * forms can be tested too.
 */
#include "outbox/variation.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

namespace parlevo::outbox {
namespace {

namespace fs = std::filesystem;

TEST(VariationKeyTest, BodiesDifferingOnlyInNumbersCaseOrSpacingShareAKey) {
  // The values are pinned because fingerprints are kept in the store: with another hash, new
  // bodies would no longer match a window saved earlier. An empty body mixes in no bytes, so the
  // starting value comes back unchanged.
  EXPECT_EQ(variationKey(""), 0xcbf29ce484222325ULL);  // FNV-1a 64 offset basis
  EXPECT_EQ(variationKey("a"), 0xaf63dc4c8601ec8cULL);
  // In each pair the second body is the first after digits are dropped, letters lowered,
  // whitespace runs made one space and the ends trimmed. Punctuation stays: "Rs 1,500 due" becomes
  // "rs , due", with the comma left standing. "12 34" has nothing left, so it matches the empty
  // body.
  struct Case {
    const char* a;
    const char* b;
  } const same[] = {
      {"Invoice 123 ready", "invoice ready"},
      {"INV-0042 due", "inv- due"},
      {"  Dear   Ravi,\n\tRs 1,500 due\r\n", "dear ravi, rs , due"},
      {"राशि ४५६ रुपये", "राशि रुपये"},                       // Devanagari digits
      {"المبلغ ١٢٣ دينار", "المبلغ دينار"},                    // Arabic-Indic digits
      {"合計\u3000１２３\u00A0円", "合計 円"},                   // fullwidth digits, ideographic space
      {"СЧЁТ № 77 ГОТОВ", "счёт № готов"},
      {"12 34", ""},
  };
  for (const Case& c : same) {
    SCOPED_TRACE(c.a);
    EXPECT_EQ(variationKey(c.a), variationKey(c.b));
  }
  // The folding must not go too far: different words give different keys, and a space between
  // words still counts even though its width does not.
  EXPECT_NE(variationKey("Dear Ravi"), variationKey("Dear Asha"));
  EXPECT_NE(variationKey("invoice ready"), variationKey("invoiceready"));
}

class VariationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests that run at the same time out of each other's
    // folder; the removal below clears what an earlier run with the same id may have left.
    dir_ = fs::temp_directory_path() / ("variation_test_" + std::to_string(getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    auto db = kv::DB::Open((dir_ / "outbox.db").string());
    ASSERT_TRUE(db) << db.error().message();
    db_ = std::move(*db);
    // The bucket has to exist before the tests record anything, because noteBodySent does not
    // write when it is missing.
    ASSERT_TRUE(db_->Update([](kv::Tx& tx) -> Status {
      ASSIGN_OR_RETURN(auto b, tx.CreateBucketIfNotExists("meta"));
      (void)b;
      return Ok();
    }));
  }
  void TearDown() override {
    // The store is let go before the folder that holds its file is deleted.
    db_.reset();
    fs::remove_all(dir_);
  }

  // Gives the stored text of the window, or nullopt when either the bucket or the key is missing.
  // It uses EXPECT_TRUE because the ASSERT macros work only in functions that return void.
  std::optional<std::string> RawWindow() {
    std::optional<std::string> out;
    EXPECT_TRUE(db_->View([&](kv::Tx& tx) -> Status {
      ASSIGN_OR_RETURN(auto b, tx.GetBucket("meta"));
      if (!b) return Ok();
      ASSIGN_OR_RETURN(out, b->Get(kMetaVariationWindow));
      return Ok();
    }));
    return out;
  }
  void PutWindow(std::string_view value) {
    ASSERT_TRUE(db_->Update([&](kv::Tx& tx) -> Status {
      ASSIGN_OR_RETURN(auto b, tx.CreateBucketIfNotExists("meta"));
      return b.Put(kMetaVariationWindow, value);
    }));
  }

  fs::path dir_;
  std::unique_ptr<kv::DB> db_;
  std::shared_ptr<MemorySink> sink_ = std::make_shared<MemorySink>();
  Logger log_{sink_, LogLevel::kDebug};
};

TEST_F(VariationTest, WindowKeepsTheLastHundredBodies) {
  // Makes 101 bodies that stay distinct after folding: the letter cycles through A to Z and one
  // "x" is added per full cycle. For i = 100 the letter is 'A' + 22 = 'W' and 100 / 26 = 3, giving
  // "Wxxx". Numbering them instead would give them all one key, since digits are dropped.
  for (int i = 0; i < 101; ++i) noteBodySent(*db_, log_, "Hello customer " + std::string(1, static_cast<char>('A' + i % 26)) + std::string(static_cast<size_t>(i / 26), 'x'));
  auto raw = RawWindow();
  ASSERT_TRUE(raw);
  json::Json list = *json::Parse(*raw);
  ASSERT_EQ(list.size(), 100u);
  EXPECT_EQ(list[0].get<uint64_t>(), variationKey("Hello customer B"));  // the first one was pushed out
  EXPECT_EQ(list[99].get<uint64_t>(), variationKey("Hello customer Wxxx"));
  VariationHealth h = Variation(*db_);
  EXPECT_EQ(h.Sampled, 100);
  EXPECT_EQ(h.Distinct, 100);
  EXPECT_EQ(h.TopRepeats, 1);
}

TEST_F(VariationTest, WarnsWhenTwentyOrMoreBodiesAreMostlyIdentical) {
  // The numbers vanish in the key, so all 19 bodies count as one: the ratio is distinct over
  // sampled, 1 / 19 = 0.0526.
  for (int i = 0; i < 19; ++i) noteBodySent(*db_, log_, "Invoice " + std::to_string(1000 + i) + " attached");
  VariationHealth h = Variation(*db_);
  EXPECT_EQ(h.Sampled, 19);
  EXPECT_FALSE(h.Warn);  // too few samples to judge
  EXPECT_EQ(json::Encode(ToJSON(h)), R"({"sampled":19,"distinct":1,"top_repeats":19,"ratio":0.05263157894736842,"warn":false})");

  // Differs in case and number only, so it is the twentieth repeat, which brings the sample up to
  // the size where a warning is allowed; the ratio falls to 1 / 20.
  noteBodySent(*db_, log_, "INVOICE 99 ATTACHED");
  h = Variation(*db_);
  EXPECT_EQ(h.Sampled, 20);
  EXPECT_EQ(h.Distinct, 1);
  EXPECT_EQ(h.TopRepeats, 20);
  EXPECT_DOUBLE_EQ(h.Ratio, 0.05);
  EXPECT_TRUE(h.Warn);
  EXPECT_EQ(h.Message,
            "Your recent messages are mostly identical. WhatsApp flags repeated bodies as spam \xE2\x80\x94 add "
            "spintax variants to your templates.");

  ResetVariation(*db_, log_);
  // A reset removes the key altogether and does not leave an empty list behind.
  EXPECT_FALSE(RawWindow());
  EXPECT_EQ(Variation(*db_).Sampled, 0);
  // Ten letters used twice each give 10 / 20 = 0.5, a ratio that must not warn although the sample
  // is large enough.
  for (int i = 0; i < 20; ++i) noteBodySent(*db_, log_, "Dear party " + std::string(1, static_cast<char>('a' + i % 10)));
  h = Variation(*db_);
  EXPECT_EQ(h.Distinct, 10);
  EXPECT_DOUBLE_EQ(h.Ratio, 0.5);
  EXPECT_FALSE(h.Warn);
  EXPECT_TRUE(h.Message.empty());
}

TEST_F(VariationTest, BlankBodiesAddNothing) {
  noteBodySent(*db_, log_, "");
  // The bytes C2 A0 are a no-break space in UTF-8, which counts as whitespace like the others.
  // Such bodies must not even create the window.
  noteBodySent(*db_, log_, " \n\xC2\xA0\t");
  EXPECT_FALSE(RawWindow());
  EXPECT_EQ(Variation(*db_), VariationHealth{});
}

TEST_F(VariationTest, WindowIsReadAsUnsignedAndADamagedOneStartsAfresh) {
  // Fingerprints above 2^63 must survive a round trip exactly.
  PutWindow("[18446744073709551615,18446744073709551615,9223372036854775809]");
  // The two equal values count once. Read as doubles, 9223372036854775809 would be rounded to
  // 2^63, and the exact text expected below would be lost.
  EXPECT_EQ(Variation(*db_).Distinct, 2);
  noteBodySent(*db_, log_, "a");
  EXPECT_EQ(*RawWindow(), "[18446744073709551615,18446744073709551615,9223372036854775809,12638187200555641996]");

  // One bad element, such as the -2 after a valid 1, discards the whole list. The next body then
  // replaces it with a list of one instead of being appended.
  for (const char* damaged : {"not json", "{}", "[1,-2]", "[1.5]", "[\"1\"]", ""}) {
    SCOPED_TRACE(damaged);
    PutWindow(damaged);
    EXPECT_EQ(Variation(*db_).Sampled, 0);
    noteBodySent(*db_, log_, "a");
    EXPECT_EQ(*RawWindow(), "[12638187200555641996]");
  }
}

TEST_F(VariationTest, MissingMetaBucketOrClosedStoreIsNotAnError) {
  ASSERT_TRUE(db_->Update([](kv::Tx& tx) -> Status { return tx.DeleteBucket("meta"); }));
  noteBodySent(*db_, log_, "hello");
  EXPECT_FALSE(RawWindow());
  ResetVariation(*db_, log_);
  // A missing bucket is an ordinary state, so neither call above may log anything, not even at
  // debug level.
  EXPECT_TRUE(sink_->Lines().empty());

  // With the store closed the calls still return normally, and the failure shows only as debug
  // lines in the sink.
  ASSERT_TRUE(db_->Close());
  noteBodySent(*db_, log_, "hello");
  ResetVariation(*db_, log_);
  EXPECT_EQ(Variation(*db_).Sampled, 0);
  EXPECT_TRUE(sink_->Contains(R"("level":"DEBUG","msg":"outbox: record body variation","err":)"));
  EXPECT_TRUE(sink_->Contains(R"("level":"DEBUG","msg":"outbox: reset variation window","err":)"));
}

}  // namespace
}  // namespace parlevo::outbox
