#include "reminder/statement_pdf.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <regex>

namespace parlevo::reminder {
namespace {

using namespace std::chrono;
namespace fs = std::filesystem;

std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

std::string PageText(const std::string& pdf, int page) {
  return Shell("pdftotext -q -layout -f " + std::to_string(page) + " -l " + std::to_string(page) + " '" + pdf + "' -");
}

size_t Count(const std::string& s, std::string_view needle) {
  size_t n = 0;
  for (size_t pos = 0; (pos = s.find(needle, pos)) != std::string::npos; pos += needle.size()) ++n;
  return n;
}

class StatementPDFTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("statement-test-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string folder() const { return (dir_ / "statements").string(); }
  fs::path dir_;
  StatementOptions opts_{.today = 2025y / April / 15};
};

std::vector<tally::OverdueBill> Bills(int n) {
  std::vector<tally::OverdueBill> out;
  for (int i = 1; i <= n; ++i)
    out.push_back({.PartyName = "P", .BillRef = "INV-" + std::to_string(1000 + i), .BillDate = "01-Jan-2025",
                   .DueDate = "31-Jan-2025", .OverdueDays = 74, .Amount = 1234.5 * i});
  return out;
}

TEST_F(StatementPDFTest, FortyBillsSpillOntoASecondPageWithAFooterOnEach) {
  auto bills = Bills(40);
  auto path = GenerateStatementPDF(folder(), "A & B Traders / Sharma", "919876543210", 1012290, bills,
                                   "Acme Traders", opts_);
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(fs::path(*path).filename(), "Statement_A___B_Traders___Sharma_20250415.pdf");
  EXPECT_TRUE(std::regex_search(Shell("pdfinfo '" + *path + "'"), std::regex("Pages: +2\n")));
  std::string p1 = PageText(*path, 1), p2 = PageText(*path, 2);
  for (const auto* page : {&p1, &p2}) {
    EXPECT_EQ(Count(*page, "Sent via www.parlevox.com"), 1u) << *page;
    EXPECT_EQ(Count(*page, "Automated WhatsApp Invoicing & Payment Reminders for TallyPrime"), 1u);
  }
  EXPECT_NE(p1.find("OUTSTANDING PAYMENT STATEMENT"), std::string::npos);
  EXPECT_NE(p1.find("+919876543210"), std::string::npos);
  EXPECT_NE(p1.find("40 Bills Overdue"), std::string::npos);
  EXPECT_NE(p1.find("15 Apr 2025"), std::string::npos);
  EXPECT_NE(p1.find("INV-1001"), std::string::npos);
  EXPECT_EQ(Count(p1 + p2, "INV-10"), 40u);  // every row once, none lost at the break
  EXPECT_NE(p2.find("49,380.00"), std::string::npos);  // the 40th bill
  EXPECT_NE(p2.find("Rs. 10,12,290.00"), std::string::npos);
  EXPECT_NE(p2.find("For Acme Traders"), std::string::npos);

  // One rendered page kept for people to look at.
  fs::create_directories(PARLEVO_ARTEFACT_DIR);
  Shell("pdftoppm -q -png -r 60 -f 1 -l 1 -singlefile '" + *path + "' '" + std::string(PARLEVO_ARTEFACT_DIR) +
      "/statement_page1'");
  EXPECT_TRUE(fs::exists(std::string(PARLEVO_ARTEFACT_DIR) + "/statement_page1.png"));
}

TEST_F(StatementPDFTest, EmptyBillListStillRenders) {
  auto path = GenerateStatementPDF(folder(), "Walk-in", "", 0, {}, "Acme Traders", opts_);
  ASSERT_TRUE(path) << path.error().message();
  std::string text = PageText(*path, 1);
  for (const char* want : {"Acme Traders", "Invoice / Bill Ref", "Amount (Rs.)", "Total Overdue Amount", "Rs. 0.00",
                           "0 Bills Overdue", "Phone / Mobile:"}) {
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  }
  EXPECT_TRUE(std::regex_search(text, std::regex("Phone / Mobile: +- "))) << text;
}

TEST_F(StatementPDFTest, NamesInIndianScriptsComeBackAsTheSameText) {
  auto path = GenerateStatementPDF(folder(), "राम कुमार / கண்ணன் Stores", "+919876543210", 1200,
                                   Bills(1), "श्री गणेश ट्रेडर्स \u20B9", opts_);
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(fs::path(*path).filename(), "Statement_" + std::string(19, '_') + "Stores_20250415.pdf");
  std::string text = Shell("pdftotext -q '" + *path + "' -");
  EXPECT_NE(text.find("राम कुमार / கண்ணன் Stores"), std::string::npos) << text;
  EXPECT_NE(text.find("श्री गणेश ट्रेडर्स \u20B9"), std::string::npos) << text;
  EXPECT_EQ(text.find('?'), std::string::npos);
  EXPECT_NE(text.find("+919876543210"), std::string::npos);
  std::string fonts = Shell("pdffonts '" + *path + "'");
  EXPECT_NE(fonts.find("NotoSansDevanagari"), std::string::npos) << fonts;
  EXPECT_NE(fonts.find("NotoSansTamil"), std::string::npos) << fonts;
}

TEST_F(StatementPDFTest, FailuresAreReported) {
  fs::create_directories(dir_);
  { std::FILE* f = std::fopen((dir_ / "statements").c_str(), "w"); std::fclose(f); }
  auto blocked = GenerateStatementPDF(folder(), "X", "", 0, {}, "Acme", opts_);
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().message().starts_with("create pdf directory failed: ")) << blocked.error().message();

  StatementOptions no_fonts = opts_;
  no_fonts.font_dir = (dir_ / "nowhere").string();
  auto missing = GenerateStatementPDF((dir_ / "other").string(), "राम", "", 0, {}, "Acme", no_fonts);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("write statement pdf failed: font ")) << missing.error().message();
}

}  // namespace
}  // namespace parlevo::reminder
