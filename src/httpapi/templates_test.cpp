/*
 * Checks how message settings are read, saved and applied to a voucher, and how a template becomes
 * the text of a message. The fixture tests work on a real templates.json and look at both the
 * cached record and what is read from the file; the others call free functions with no file
 * involved. Alternatives in a template are picked at random, so expected values are sets of
 * outputs, groups with equal alternatives, or fragments and sizes that do not depend on the pick.
 */
#include "httpapi/templates.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "base/file.hpp"
#include "text/spintax.hpp"
#include "platform/host.hpp"

namespace parlevo::httpapi {
namespace {

namespace fs = std::filesystem;

// The directory name holds the process id and the test name, so parallel runs and neighbouring
// tests do not see each other's templates.json. The file does not exist until a test writes or
// saves it.
class TemplateManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("tmpl-" + std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears leftovers of an earlier process that had the same id and ended before TearDown ran.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = (dir_ / "templates.json").string();
  }
  void TearDown() override { fs::remove_all(dir_); }
  // The temporary stream closes at the end of the statement, so the bytes are in the file before a
  // manager loads it. Binary mode keeps Windows from changing line ends.
  void WriteRaw(std::string_view text) { std::ofstream(path_, std::ios::binary) << text; }

  fs::path dir_;
  std::string path_;
};

TEST_F(TemplateManagerTest, MissingOrMalformedFileGivesDefaults) {
  // The empty string stands for a missing file, not for an empty one. The last two are valid JSON:
  // an array instead of an object, and a switch of the wrong type, which discards the whole record
  // rather than that one field.
  for (const char* content : {"", "not json {", "[1,2]", "{\"send_sales_msg\": \"yes\"}"}) {
    SCOPED_TRACE(content);
    if (*content) WriteRaw(content); else fs::remove(path_);
    TemplateManager m(path_);
    MessageTemplates t = m.Load();
    EXPECT_EQ(t, DefaultTemplates());
    EXPECT_EQ(t.SafetyLevel, "standard");
    EXPECT_EQ(t.SendSalesPdf, true);
    EXPECT_EQ(t.SendReceiptPdf, false);
    EXPECT_EQ(t.SendJournalMsg, false);
    EXPECT_TRUE(t.Receipt.starts_with("{Hi|Hello|Dear|Greetings|Namaste} {PartyName}"));
  }
}

// A file that parses keeps its own safety level even when it has none, so the level is "" here and
// not the "standard" of a missing file. Texts and switches are filled one by one around the value
// the file does have.
TEST_F(TemplateManagerTest, PartialFileFillsDefaultsButKeepsEmptyLevel) {
  WriteRaw(R"({"receipt": "Got ₹{Amount}", "unknown_key": 1})");
  TemplateManager m(path_);
  MessageTemplates t = m.Load();
  EXPECT_EQ(t.Receipt, "Got ₹{Amount}");
  EXPECT_EQ(t.Sales, DefaultTemplates().Sales);
  EXPECT_EQ(t.SafetyLevel, "");
  EXPECT_EQ(t.SendLedgerPdf, true);
  json::Ordered j = TemplatesToJSON(t);
  EXPECT_FALSE(j.contains("safety_level"));
  // Nine texts, 18 message and PDF switches and 7 send-on-save switches make 34 keys; safety_level
  // would be the 35th. A new field in the record changes this sum.
  EXPECT_EQ(j.size(), 9u + 18u + 7u);
  EXPECT_EQ(j["send_sales_on_save"], false);  // send on save stays off until the user turns it on
}

TEST_F(TemplateManagerTest, SaveWritesExactBytesAndRoundTrips) {
  MessageTemplates t;
  t.Sales = "<b>₹{Amount}</b> & —";
  t.Receipt = "r";
  t.SafetyLevel = "safe";
  t.SendReceiptMsg = false;
  t.SendJournalPdf = true;
  TemplateManager m(path_);
  ASSERT_TRUE(m.Save(t));
  auto bytes = ReadFile(path_);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes,
            "{\n"
            "  \"sales\": \"\\u003cb\\u003e₹{Amount}\\u003c/b\\u003e \\u0026 —\",\n"
            "  \"receipt\": \"r\",\n"
            "  \"ledger\": \"\",\n"
            "  \"credit_note\": \"\",\n"
            "  \"debit_note\": \"\",\n"
            "  \"payment\": \"\",\n"
            "  \"outstanding\": \"\",\n"
            "  \"sales_order\": \"\",\n"
            "  \"journal\": \"\",\n"
            "  \"safety_level\": \"safe\",\n"
            "  \"send_receipt_msg\": false,\n"
            "  \"send_journal_pdf\": true\n"
            "}");
  // Windows keeps no mode bits: a file that is not read-only reads as writable by all.
  EXPECT_EQ(fs::status(path_).permissions() & fs::perms::all,
            platform::kIsWindows
                ? fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::group_write |
                      fs::perms::others_read | fs::perms::others_write
                : fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  // The cache holds the record as saved; a fresh manager fills the defaults from the file.
  EXPECT_EQ(m.Load(), t);
  MessageTemplates reread = TemplateManager(path_).Load();
  EXPECT_EQ(reread.Sales, t.Sales);
  EXPECT_EQ(reread.Ledger, DefaultTemplates().Ledger);
  // An explicit false is a set value, so filling the defaults must not treat it like an unset
  // switch.
  EXPECT_EQ(reread.SendReceiptMsg, false);
  EXPECT_EQ(reread.SendSalesPdf, true);
}

TEST_F(TemplateManagerTest, EmptySalesWithoutSwitchIsReReadFromFile) {
  MessageTemplates t;  // sales empty, send_sales_msg unset: the cache does not count as loaded
  t.Receipt = "mine";
  TemplateManager m(path_);
  ASSERT_TRUE(m.Save(t));
  MessageTemplates loaded = m.Load();
  // Save wrote "sales" as an empty text, so reading the file again fills it from the defaults
  // while the saved receipt survives. Had the cache been returned, Sales would be empty.
  EXPECT_EQ(loaded.Sales, DefaultTemplates().Sales);
  EXPECT_EQ(loaded.Receipt, "mine");
}

TEST_F(TemplateManagerTest, FailedSaveKeepsCache) {
  // The parent directory is never created, so Load finds no file and gives the defaults, and Save
  // has nowhere to write.
  TemplateManager m((dir_ / "missing-dir" / "templates.json").string());
  MessageTemplates before = m.Load();
  MessageTemplates t = before;
  t.Sales = "changed";
  EXPECT_FALSE(m.Save(t));
  // The changed record has a non-empty Sales and would count as loaded, so caching it before the
  // write succeeded would show up here as "changed".
  EXPECT_EQ(m.Load(), before);
}

TEST(TemplatesJsonTest, StrictDecodingRefusesUnknownKeysAndWrongTypes) {
  MessageTemplates t;
  EXPECT_FALSE(TemplatesFromJSON(json::Json::parse(R"({"priority": 1})"), &t, true));
  EXPECT_TRUE(TemplatesFromJSON(json::Json::parse(R"({"priority": 1})"), &t, false));
  // Strictness covers unknown keys only; a known key with the wrong type is refused in both modes.
  EXPECT_FALSE(TemplatesFromJSON(json::Json::parse(R"({"sales": 5})"), &t, false));
  ASSERT_TRUE(TemplatesFromJSON(json::Json::parse(R"({"send_sales_pdf": false, "sales": "x"})"), &t, true));
  EXPECT_EQ(t.SendSalesPdf, false);
  // The object did not name send_sales_msg, so the field stays unset instead of becoming false.
  EXPECT_FALSE(t.SendSalesMsg.has_value());
}

// Each row runs one voucher type against one of three records: the defaults, a customised copy, or
// one with no switch set. The known type is "sale"; "sales" is not known and falls back to sending
// both with the sales template.
TEST(VoucherRuleTest, SwitchTable) {
  MessageTemplates d = DefaultTemplates();
  MessageTemplates custom = d;
  custom.SendReceiptMsg = true;
  custom.SendReceiptPdf = false;
  // Turned off so that the "sales" row proves an unknown type ignores the switches: it still
  // expects the PDF to be sent.
  custom.SendSalesPdf = false;
  // An unset switch takes the default of its own voucher type: the journal PDF is on, the credit
  // note PDF off. Texts are not filled, so the credit note row expects an empty template.
  MessageTemplates unset;  // every switch unset
  unset.Sales = "S";
  unset.Journal = "J";
  struct Case {
    const char* name;
    const MessageTemplates* t;
    const char* voucher;
    bool text, pdf;
    std::string templ;
  } cases[] = {
      {"receipt defaults", &d, "Receipt", false, false, d.Receipt},
      {"receipt trimmed", &d, "  receipt ", false, false, d.Receipt},
      {"sale defaults", &d, "sale", false, true, d.Sales},
      {"sales is unknown", &custom, "sales", true, true, custom.Sales},
      {"empty is unknown", &d, "", true, true, d.Sales},
      {"receipt text only", &custom, "RECEIPT", true, false, custom.Receipt},
      {"unset journal pdf on", &unset, "journal", false, true, "J"},
      {"unset credit pdf off", &unset, "credit_note", false, false, ""},
      {"outstanding", &d, "outstanding", false, true, d.Outstanding},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VoucherRule r = ResolveVoucher(*c.t, c.voucher);
    EXPECT_EQ(r.send_text, c.text);
    EXPECT_EQ(r.send_pdf, c.pdf);
    EXPECT_EQ(r.templ, c.templ);
  }
}

// The level is matched without regard to case or outer spaces. Comparing doubles exactly is fine
// because 1.0, 1.5 and 2.5 have exact binary forms.
TEST(CooldownScaleTest, Levels) {
  EXPECT_EQ(CooldownScaleForLevel("safe"), 1.5);
  EXPECT_EQ(CooldownScaleForLevel("ULTRA_SAFE "), 2.5);
  EXPECT_EQ(CooldownScaleForLevel("standard"), 1.0);
  EXPECT_EQ(CooldownScaleForLevel(""), 1.0);
  EXPECT_EQ(CooldownScaleForLevel("reckless"), 1.0);
}

// Renders a template until every allowed output was seen, and fails on any other output.
void ExpectOutputs(std::string_view templ, std::string_view message, std::set<std::string> allowed) {
  std::set<std::string> seen;
  // Only allowed outputs enter the set, so equal sizes mean equal sets and the loop can stop
  // early. With two equally likely outputs, 400 rounds miss one of them with a chance of 2 to the
  // power of -399.
  for (int i = 0; i < 400 && seen.size() < allowed.size(); ++i) {
    auto rendered = RenderTemplate(templ, message);
    ASSERT_TRUE(rendered) << rendered.error().message();
    const std::string& out = *rendered;
    ASSERT_TRUE(allowed.count(out)) << "unexpected output: " << out;
    seen.insert(out);
  }
  EXPECT_EQ(seen, allowed);
}

// Groups are spun first and placeholders filled after that. In "x{a|{b|c}}y" the inner group
// becomes b or c, and the remaining "{a|b}" or "{a|c}" is then removed like a placeholder without
// a value, which leaves "xy". In "{A}-{B}" the value "{B}" given for A does not turn into "b"; it
// disappears, so the result is "-b".
TEST(RenderTemplateTest, Cases) {
  struct Case {
    const char* name;
    const char* templ;
    const char* message;
    // Must list every possible output: one that is missing fails the row, and so does one that can
    // never occur.
    std::set<std::string> outputs;
  } cases[] = {
      {"greeting and trimmed narration", "{Hi|Hello} {PartyName}{Narration}",
       "__TEMPLATE__[PartyName]Acme[Narration]  paid  ", {"Hi AcmeNarration: paid. ", "Hello AcmeNarration: paid. "}},
      {"empty narration vanishes", "A{Narration}B", "__TEMPLATE__[Narration]   ", {"AB"}},
      {"placeholder without value removed", "Bal ₹{Balance}.", "__TEMPLATE__[PartyName]Acme", {"Bal ₹."}},
      {"no prefix passes unchanged", "{Hi|Hello} {PartyName}", "Hello {PartyName} {a|b}", {"Hello {PartyName} {a|b}"}},
      {"nested group: inner spun, outer removed", "x{a|{b|c}}y", "__TEMPLATE__", {"xy"}},
      {"empty alternative", "{Hi|}!", "__TEMPLATE__", {"Hi!", "!"}},
      {"later repeat wins, text before first bracket ignored", "{K}", "__TEMPLATE__junk[K]1[K]2", {"2"}},
      {"value with placeholder not re-expanded", "{A}-{B}", "__TEMPLATE__[A]{B}[B]b", {"-b"}},
      {"value keeps its spaces and unicode", "[{Amount}]", "__TEMPLATE__[Amount] 1,00,000 — ", {"[ 1,00,000 — ]"}},
      {"a brace with no closing one stays", "{A} {B", "__TEMPLATE__[A]1[B]2", {"1 {B"}},
      {"the placeholder ends at the first closing brace", "{{A}", "__TEMPLATE__[A]1", {"{1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectOutputs(c.templ, c.message, c.outputs);
  }
}

// The greeting is random, so only fragments are compared. The message gives no balance, which is
// why the text ends with a bare rupee sign and a full stop.
TEST(RenderTemplateTest, DefaultReceiptWithPartyName) {
  std::string out = RenderTemplate(DefaultTemplates().Receipt, "__TEMPLATE__[PartyName]Acme").value();
  EXPECT_NE(out.find(" Acme, "), std::string::npos) << out;
  EXPECT_EQ(out.find('{'), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with("Your updated balance is ₹. — ")) << out;
}

// Reading a single field trims its value, unlike filling a template, where "[Amount] 1,00,000 — "
// keeps its outer spaces.
TEST(TemplateFieldTest, ReadsOneKeyTrimmed) {
  const std::string_view msg = "__TEMPLATE__[PartyName] Sharma Traders [VoucherNo]INV-12[Amount]1,250.00[PartyName]";
  EXPECT_EQ(TemplateField(msg, "VoucherNo"), "INV-12");
  EXPECT_EQ(TemplateField(msg, "Amount"), "1,250.00");
  EXPECT_EQ(TemplateField(msg, "PartyName"), "");  // a later empty repeat wins, as when filling
  EXPECT_EQ(TemplateField("__TEMPLATE__[PartyName] Acme ", "PartyName"), "Acme");
  EXPECT_EQ(TemplateField("__TEMPLATE__[PartyName]Acme", "Balance"), "");
  EXPECT_EQ(TemplateField("[PartyName]Acme", "PartyName"), "");  // not a template message
}

// A group needs a "|", so "{plain}" is left for placeholder filling. Equal alternatives make the
// random pick predictable: "{a|{b|b}}" can only become "{a|b}", which is not spun again.
TEST(ParseSpintaxTest, OnePassOverInnermostGroups) {
  EXPECT_EQ(text::ParseSpintax("{plain} and {a}"), "{plain} and {a}");
  EXPECT_EQ(text::ParseSpintax("{x|x|x} {y|y}"), "x y");
  EXPECT_EQ(text::ParseSpintax("{|}"), "");
  EXPECT_EQ(text::ParseSpintax("{a|{b|b}}"), "{a|b}");
  EXPECT_EQ(text::ParseSpintax("unclosed {a|b"), "unclosed {a|b");
  EXPECT_EQ(text::ParseSpintax("₹{—|—}₹"), "₹—₹");
}

TEST(ParseSpintaxTest, HostileInputStaysCheap) {
  // Deep nesting and long runs of braces would make a backtracking engine blow up.
  std::string deep(20000, '{');
  deep += "a|b";
  deep += std::string(20000, '}');
  std::string out = text::ParseSpintax(deep);
  // Only the innermost "{a|b}" is spun: five characters become one, and the other 19999 pairs of
  // braces stay.
  EXPECT_EQ(out.size(), deep.size() - 4);
  std::string many;
  for (int i = 0; i < 20000; ++i) many += "{a|b";
  EXPECT_EQ(text::ParseSpintax(many), many);
  // Cuts 80000 characters to 60000, below the limit of 65536, so that rendering returns the text
  // instead of the length error.
  many.resize(60000);
  EXPECT_EQ(RenderTemplate(many, "__TEMPLATE__" + std::string(50000, '[')).value(), many);
}

// A short request must not turn a saved template into a huge message: the filled text is held to
// WhatsApp's own limit, counted in characters, and filling costs no more than one pass.
TEST(RenderTemplateTest, FilledTextIsHeldToWhatsAppsLimit) {
  const std::string rupee = "₹";  // three bytes, one character
  std::string at_limit;
  // The result is 65536 characters but 196608 bytes, so a limit counted in bytes would refuse it.
  for (size_t i = 0; i < kMaxMessageChars; ++i) at_limit += rupee;
  struct Case {
    const char* name;
    std::string templ;
    std::string message;
    bool ok;
  };
  const Case cases[] = {
      {"exactly the limit, in multi-byte characters", at_limit, "__TEMPLATE__", true},
      {"one character over", at_limit + "x", "__TEMPLATE__", false},
      {"a short template repeating a long value", [] {
         // A template of 60000 bytes with a value of 1000 characters would grow to 20 million
         // characters.
         std::string t;
         for (int i = 0; i < 20000; ++i) t += "{V}";
         return t;
       }(), "__TEMPLATE__[V]" + std::string(1000, 'v'), false},
      {"a message that needs no template may be long", "", std::string(kMaxMessageChars * 2, 'x'), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = RenderTemplate(c.templ, c.message);
    EXPECT_EQ(out.has_value(), c.ok);
    if (!out) {
      EXPECT_EQ(out.error().message(),
                "message too long: the filled template is over WhatsApp's limit of 65536 characters");
    }
  }

  // Many braces against many keys: one lookup per brace, not one comparison per key.
  std::string templ;
  // Every placeholder has a key with an empty value, so the result is empty. The template has
  // about 469000 characters and still passes, because the limit applies to the filled text.
  // Comparing each brace with each key would take up to 3.6 billion steps.
  for (int i = 0; i < 60000; ++i) templ += "{K" + std::to_string(i % 70000) + "}";
  std::string message = "__TEMPLATE__";
  for (int i = 0; i < 60000; ++i) message += "[K" + std::to_string(i) + "]";
  auto out = RenderTemplate(templ, message);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, "");
}

}  // namespace
}  // namespace parlevo::httpapi
