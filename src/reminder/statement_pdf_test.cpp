/*
 * Runs GenerateStatementPDF end to end and judges the files it leaves behind, mostly through
 * command-line tools: pdftotext for the words, pdfinfo and pdffonts for the structure, pdftoppm
 * for pictures of the pages. The fixture gives each test a scratch path, cleared before and after,
 * and a fixed statement date. Bills supplies rows that follow from their index, so expected
 * strings can be worked out by hand. PageContents reads the raw drawing operators instead and
 * needs an uncompressed PDF. Several tests also put a PDF or PNG in PARLEVO_ARTEFACT_DIR.
 */
#include "reminder/statement_pdf.hpp"
#include "reminder/shell_testing.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

namespace parlevo::reminder {
namespace {

using namespace std::chrono;
namespace fs = std::filesystem;

// The first and last page options both name page, so the text comes from that page alone. The
// layout option keeps columns side by side, which lets a test match a label and its value on one
// line.
std::string PageText(const std::string& pdf, int page) {
  return Shell("pdftotext -q -layout -f " + std::to_string(page) + " -l " + std::to_string(page) + " '" + pdf + "' -");
}

// Hits do not overlap, since pos steps past each one: "aaaa" holds "aa" twice. needle must not be
// empty, or pos would stay put and the loop would not end.
size_t Count(const std::string& s, std::string_view needle) {
  size_t n = 0;
  for (size_t pos = 0; (pos = s.find(needle, pos)) != std::string::npos; pos += needle.size()) ++n;
  return n;
}

class StatementPDFTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side out of each other's folders.
    // Clearing the path first covers leftovers of a run that ended without TearDown under the same
    // id.
    dir_ = fs::temp_directory_path() / ("statement-test-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // One level below dir_ and not created by SetUp, so GenerateStatementPDF has to make it.
  // FailuresAreReported puts a plain file at this very path.
  std::string folder() const { return (dir_ / "statements").string(); }
  fs::path dir_;
  // Fixed so that results do not depend on the day of the run: it gives "20250415" in file names
  // and "15 Apr 2025" on the page, and lies 74 days after the due date that Bills uses.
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
  // Each space, "&" and "/" of the label becomes one underscore, so " & " and " / " give three
  // each. The eight hex digits differ from run to run and are matched by shape only.
  EXPECT_TRUE(std::regex_match(fs::path(*path).filename().string(),
                               std::regex("Statement_A___B_Traders___Sharma_20250415_[0-9a-f]{8}\\.pdf")))
      << *path;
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
  // INV-1001 to INV-1040 all share this prefix, so counting it counts rows. From the 100th bill,
  // INV-1100, it would no longer do so.
  EXPECT_EQ(Count(p1 + p2, "INV-10"), 40u);  // every row once, none lost at the break
  EXPECT_NE(p2.find("49,380.00"), std::string::npos);  // the 40th bill
  // Amounts are grouped the Indian way, the last three digits and then pairs: 1012290 reads
  // 10,12,290.
  EXPECT_NE(p2.find("Rs. 10,12,290.00"), std::string::npos);
  EXPECT_NE(p2.find("For Acme Traders"), std::string::npos);

  // Both rendered pages kept for people to look at.
  fs::create_directories(PARLEVO_ARTEFACT_DIR);
  for (int page : {1, 2}) {
    std::string png = std::string(PARLEVO_ARTEFACT_DIR) + "/statement_page" + std::to_string(page);
    // With -singlefile pdftoppm adds no page number to the name, so the picture is exactly png +
    // ".png", as the check below expects.
    Shell("pdftoppm -q -png -r 60 -f " + std::to_string(page) + " -l " + std::to_string(page) + " -singlefile '" +
          *path + "' '" + png + "'");
    EXPECT_TRUE(fs::exists(png + ".png"));
  }
}

// The page contents, in page order, as the PDF holds them uncompressed.
std::vector<std::string> PageContents(const std::string& pdf_path) {
  std::ifstream in(pdf_path, std::ios::binary);
  std::string pdf((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> pages;
  for (size_t at = 0; (at = pdf.find(">>\nstream", at)) != std::string::npos;) {
    size_t end = pdf.find("endstream", at);
    // The marker ">>\nstream" is nine characters long, so at + 9 is where the stream's data
    // begins. Moving at to the end marker afterwards keeps the next search out of this body.
    std::string body = pdf.substr(at + 9, end - at - 9);
    // Only streams that both open a text block (BT) and set a font (Tf) count as pages; other
    // streams in the file, such as embedded data, are passed over.
    if (body.find("BT") != std::string::npos && body.find(" Tf") != std::string::npos) pages.push_back(body);
    at = end;
  }
  return pages;
}

TEST_F(StatementPDFTest, RowsOnTheNextPageLookLikeTheFirstPagesRows) {
  StatementOptions plain = opts_;
  // PageContents looks for operators as plain text, which compressed streams would not show.
  plain.compress = false;
  auto path = GenerateStatementPDF(folder(), "Sharma Traders", "919876543210", 1012290, Bills(40), "Acme Traders", plain);
  ASSERT_TRUE(path) << path.error().message();
  fs::create_directories(PARLEVO_ARTEFACT_DIR);
  fs::copy_file(*path, std::string(PARLEVO_ARTEFACT_DIR) + "/statement_two_pages.pdf", fs::copy_options::overwrite_existing);
  auto pages = PageContents(*path);
  ASSERT_EQ(pages.size(), 2u);
  // Body rows are 8.5 pt in the grid colour with hairlines of 0.3 mm; the footer's 7.5 pt text and
  // its rule colour appear once per page, in the footer.
  const std::string grid = "0.88627 0.92549 0.90588 RG", footer_rule = "0.86275 0.92157 0.8902 RG";
  for (size_t i = 0; i < pages.size(); ++i) {
    SCOPED_TRACE("page " + std::to_string(i + 1));
    // Tf sets the font and its size, RG the stroke colour. A second 7.5 pt setting on a page would
    // mean that something besides the footer is drawn in the footer's size.
    EXPECT_EQ(Count(pages[i], " 7.5 Tf"), 1u);
    EXPECT_GE(Count(pages[i], " 8.5 Tf"), 6u);  // at least one row
    EXPECT_NE(pages[i].find(grid), std::string::npos);
    EXPECT_EQ(Count(pages[i], footer_rule), 1u);
  }
}

TEST_F(StatementPDFTest, EveryStatementHasAFileOfItsOwn) {
  // Labels that clean to the same text, the same label twice, and labels differing only in case.
  std::set<std::string> paths;
  for (const char* label : {"Shah & Co", "Shah + Co", "Shah & Co", "shah & co", "SHAH & CO"}) {
    auto path = GenerateStatementPDF(folder(), label, "919876543210", 100, Bills(1), "Acme", opts_);
    ASSERT_TRUE(path) << path.error().message();
    // Compared in lower case because a case-insensitive file system would take names differing
    // only in case for one file. The insert below fails on a repeat, so all five names must differ
    // in more than case.
    std::string lower = *path;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_TRUE(paths.insert(lower).second) << *path;
    // Only the file name is cleaned; the page must still show the label exactly as it was given.
    EXPECT_NE(Shell("pdftotext -q '" + *path + "' -").find(label), std::string::npos) << label;
  }
}

TEST_F(StatementPDFTest, EmptyBillListStillRenders) {
  auto path = GenerateStatementPDF(folder(), "Walk-in", "", 0, {}, "Acme Traders", opts_);
  ASSERT_TRUE(path) << path.error().message();
  std::string text = PageText(*path, 1);
  for (const char* want : {"Acme Traders", "Invoice / Bill Ref", "Amount (Rs.)", "Total Overdue Amount", "Rs. 0.00",
                           "0 Bills Overdue", "Phone / Mobile:"}) {
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  }
  // An empty mobile number prints as a lone "-" after its label.
  EXPECT_TRUE(std::regex_search(text, std::regex("Phone / Mobile: +- "))) << text;
}

TEST_F(StatementPDFTest, NamesInIndianScriptsComeBackAsTheSameText) {
  auto bills = Bills(2);
  bills[0].BillRef = "બિલ નં. ૧૨૩૪ ક્ષિતિજ ધર્મેશ ટ્રેડર્સ અને કંપની શ્રી";  // longer than its cell: cut between syllables
  bills[1].BillRef = "பில் 42";
  const std::string label = "क्षेत्रीय ट्रेडर्स / ધર્મેશ ટ્રેડર્સ / கண்ணன் Stores";
  auto path = GenerateStatementPDF(folder(), label, "+919876543210", 1200, bills, "श्री गणेश ट्रेडर्स \u20B9", opts_);
  ASSERT_TRUE(path) << path.error().message();
  // Letters outside ASCII turn into underscores too. The pattern leaves their number open and asks
  // only that "Stores" survives from the label.
  EXPECT_TRUE(std::regex_match(fs::path(*path).filename().string(), std::regex("Statement__+Stores_20250415_[0-9a-f]{8}\\.pdf")))
      << *path;
  std::string text = Shell("pdftotext -q '" + *path + "' -");
  // Shaped glyphs do not map one to one onto letters, so the label comes back whole only if the
  // PDF also records which characters the glyphs stand for.
  EXPECT_NE(text.find(label), std::string::npos) << text;
  EXPECT_NE(text.find("श्री गणेश ट्रेडर्स \u20B9"), std::string::npos) << text;
  EXPECT_NE(text.find("For श्री गणेश ट्रेडर्स"), std::string::npos) << text;
  EXPECT_NE(text.find("பில் 42"), std::string::npos) << text;
  // The reference has to keep its opening words and end in an ellipsis. The next check makes sure
  // that its closing words are nowhere in the text, as they would be if it ran on past its cell.
  EXPECT_TRUE(std::regex_search(text, std::regex("બિલ નં. ૧૨૩૪ ક્ષિતિજ [^\n]*…"))) << text;
  EXPECT_EQ(text.find("કંપની શ્રી"), std::string::npos) << text;
  EXPECT_EQ(text.find('?'), std::string::npos);
  EXPECT_NE(text.find("+919876543210"), std::string::npos);
  std::string fonts = Shell("pdffonts '" + *path + "'");
  for (const char* family : {"NotoSansDevanagari-Bold", "NotoSansGujarati-Bold", "NotoSansGujarati-Regular", "NotoSansTamil-Bold"})
    EXPECT_NE(fonts.find(family), std::string::npos) << family << "\n" << fonts;
  // Only subsets are embedded, and the built-in Helvetica draws the Latin text as before.
  EXPECT_TRUE(std::regex_search(fonts, std::regex("CID TrueType +Identity-H +yes yes yes"))) << fonts;
  // The three columns are embedded, subset and Unicode map. The check above is content with one
  // good font; this one refuses each Identity-H TrueType font that is not embedded ("no") or is
  // embedded whole ("yes no").
  EXPECT_FALSE(std::regex_search(fonts, std::regex("CID TrueType +Identity-H +(no|yes no)"))) << fonts;
  EXPECT_NE(fonts.find("Helvetica-Bold"), std::string::npos) << fonts;

  fs::create_directories(PARLEVO_ARTEFACT_DIR);
  std::string png = std::string(PARLEVO_ARTEFACT_DIR) + "/statement_indian_names";
  Shell("pdftoppm -q -png -r 110 -singlefile '" + *path + "' '" + png + "'");
  EXPECT_TRUE(fs::exists(png + ".png"));
}

TEST_F(StatementPDFTest, ALongPartyLabelIsShortenedToItsCell) {
  std::string label = "Shree Mahalakshmi Textiles and General Traders / Mahalakshmi Silk House / Lakshmi Sarees";
  auto path = GenerateStatementPDF(folder(), label, "919876543210", 100, Bills(1), "Acme", opts_);
  ASSERT_TRUE(path) << path.error().message();
  std::string text = Shell("pdftotext -q -layout '" + *path + "' -");
  EXPECT_NE(text.find("Shree Mahalakshmi Textiles"), std::string::npos) << text;
  // Both cells come out on one text line, so a match shows the label ending in its ellipsis before
  // the Statement Date cell starts. The optional space leaves open whether the blank before the
  // cut is kept.
  EXPECT_TRUE(std::regex_search(text, std::regex(R"(Traders ?… +Statement Date:)"))) << text;
  EXPECT_EQ(text.find("Lakshmi Sarees"), std::string::npos) << text;
  EXPECT_NE(text.find("Statement Date:"), std::string::npos);
}

TEST_F(StatementPDFTest, FailuresAreReported) {
  // dir_ itself exists, but "statements" inside it is a plain file, so a folder of that name
  // cannot be created.
  fs::create_directories(dir_);
  { std::FILE* f = std::fopen((dir_ / "statements").string().c_str(), "w"); std::fclose(f); }
  auto blocked = GenerateStatementPDF(folder(), "X", "", 0, {}, "Acme", opts_);
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().message().starts_with("create pdf directory failed: ")) << blocked.error().message();

  StatementOptions no_fonts = opts_;
  no_fonts.font_dir = (dir_ / "nowhere").string();
  // A different folder lets the directory step succeed, so that the font step is reached. The
  // Devanagari label matters: Latin text is drawn with the built-in font and would not need
  // font_dir.
  auto missing = GenerateStatementPDF((dir_ / "other").string(), "राम", "", 0, {}, "Acme", no_fonts);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("write statement pdf failed: font ")) << missing.error().message();
}

}  // namespace
}  // namespace parlevo::reminder

namespace parlevo::reminder {
namespace {

// The QR code on the rendered page reads back, through a QR decoder, as the exact payment link,
// with the amount and UPI ID printed beside it.
TEST_F(StatementPDFTest, UPIQRCodeDecodesToThePaymentLink) {
  if (Shell("command -v zbarimg pdftoppm 2>/dev/null").empty()) GTEST_SKIP() << "zbarimg or pdftoppm missing";
  // Written out by hand and not built with UPILink, so this test depends only on how the given
  // link is drawn. Its amount equals the total passed below, which is printed beside the code.
  const std::string link =
      "upi://pay?pa=ram.traders@okhdfcbank&pn=%E0%A4%B0%E0%A4%BE%E0%A4%AE%20%26%20Sons&am=1012290.00&cu=INR"
      "&tn=%E0%A4%B0%E0%A4%BE%E0%A4%AE%20%26%20Sons%20dues%2C%20statement%20of%2015%20Apr%202025";
  StatementOptions o = opts_;
  o.upi_link = link;
  o.upi_id = "ram.traders@okhdfcbank";
  for (int bills : {3, 40}) {  // after a short table, and at the end of a table that spilt over
    SCOPED_TRACE(bills);
    auto path = GenerateStatementPDF(folder(), "Sharma Traders", "919876543210", 1012290, Bills(bills),
                                     "\u0930\u093E\u092E & Sons", o);
    ASSERT_TRUE(path) << path.error().message();
    const int last = bills == 3 ? 1 : 2;
    std::string text = PageText(*path, last);
    EXPECT_NE(text.find("Scan to pay \u20B910,12,290.00 with any UPI app"), std::string::npos) << text;
    EXPECT_NE(text.find("UPI ID: ram.traders@okhdfcbank"), std::string::npos) << text;
    fs::create_directories(PARLEVO_ARTEFACT_DIR);
    std::string png = std::string(PARLEVO_ARTEFACT_DIR) + "/statement_upi_" + std::to_string(bills);
    Shell("pdftoppm -q -png -r 150 -f " + std::to_string(last) + " -l " + std::to_string(last) + " -singlefile '" +
          *path + "' '" + png + "'");
    ASSERT_TRUE(fs::exists(png + ".png"));
    // Binary mode returns the payload without converting its encoding, so the comparison covers
    // the link byte for byte.
    EXPECT_EQ(Shell("zbarimg --quiet --raw -Sbinary '" + png + ".png'"), link);
  }
  // Without a link the statement is as before.
  auto plain = GenerateStatementPDF(folder(), "Sharma Traders", "919876543210", 10, Bills(1), "Acme", opts_);
  ASSERT_TRUE(plain);
  EXPECT_EQ(PageText(*plain, 1).find("Scan to pay"), std::string::npos);
}

}  // namespace
}  // namespace parlevo::reminder
