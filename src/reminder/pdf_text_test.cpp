#include "reminder/pdf_text.hpp"
#include "reminder/shell_testing.hpp"

#include <gtest/gtest.h>
#include <hb.h>
#include <png.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>

namespace parlevo::reminder {
namespace {

namespace fs = std::filesystem;

constexpr const char* kFonts = "/usr/share/fonts/truetype/noto";

struct Gray {
  int w = 0, h = 0;
  std::vector<unsigned char> px;
  int at(int x, int y) const { return x < 0 || y < 0 || x >= w || y >= h ? 255 : px[y * w + x]; }
};

Gray ReadPng(const std::string& path) {
  Gray g;
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&img, path.c_str())) return g;
  img.format = PNG_FORMAT_GRAY;
  g.w = static_cast<int>(img.width), g.h = static_cast<int>(img.height);
  g.px.resize(PNG_IMAGE_SIZE(img));
  if (!png_image_finish_read(&img, nullptr, g.px.data(), 0, nullptr)) g = {};
  return g;
}

struct Box {
  int x0, y0, x1, y1;  // inclusive; x1 < x0 when there is no ink
  int w() const { return x1 - x0 + 1; }
  int h() const { return y1 - y0 + 1; }
};

Box Ink(const Gray& g) {
  Box b{g.w, g.h, -1, -1};
  for (int y = 0; y < g.h; ++y)
    for (int x = 0; x < g.w; ++x)
      if (g.at(x, y) < 128) b = {std::min(b.x0, x), std::min(b.y0, y), std::max(b.x1, x), std::max(b.y1, y)};
  return b;
}

// Share of the pixels inked in either picture (their ink boxes laid on each other) whose grey has
// no counterpart within half the range among the other picture's pixels at most one pixel away.
// Two rasterisers of the same outlines differ along edges and by a pixel of rounding; a glyph
// missing, misplaced or drawn in the wrong order differs over whole strokes.
double Mismatch(const Gray& a, const Gray& b) {
  Box ba = Ink(a), bb = Ink(b);
  int w = std::max(ba.w(), bb.w()), h = std::max(ba.h(), bb.h());
  auto near = [](const Gray& g, int gx, int gy, int v) {
    for (int dy = -1; dy <= 1; ++dy)
      for (int dx = -1; dx <= 1; ++dx)
        if (std::abs(g.at(gx + dx, gy + dy) - v) <= 128) return true;
    return false;
  };
  int inked = 0, differ = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      int pa = a.at(ba.x0 + x, ba.y0 + y), pb = b.at(bb.x0 + x, bb.y0 + y);
      if (pa >= 128 && pb >= 128) continue;
      ++inked;
      if (!near(b, bb.x0 + x, bb.y0 + y, pa) || !near(a, ba.x0 + x, ba.y0 + y, pb)) ++differ;
    }
  return inked ? static_cast<double>(differ) / inked : 1.0;
}

struct Word {
  const char* script;
  const char* font;
  const char* text;  // conjuncts, vowel signs left of their consonant, reph, nukta
};

constexpr Word kWords[] = {
    {"Hindi", "NotoSansDevanagari-Regular.ttf", "क्षेत्रीय"},
    {"Hindi", "NotoSansDevanagari-Regular.ttf", "ट्रेडर्स"},
    {"Hindi", "NotoSansDevanagari-Regular.ttf", "ज़िला"},
    {"Hindi", "NotoSansDevanagari-Bold.ttf", "श्री कृष्णा"},
    {"Marathi", "NotoSansDevanagari-Regular.ttf", "महाराष्ट्र"},
    {"Marathi", "NotoSansDevanagari-Regular.ttf", "कर्मचारी"},
    {"Gujarati", "NotoSansGujarati-Regular.ttf", "ક્ષિતિજ"},
    {"Gujarati", "NotoSansGujarati-Regular.ttf", "ધર્મેશ"},
    {"Gujarati", "NotoSansGujarati-Bold.ttf", "શ્રી ઝ઼"},
    {"Tamil", "NotoSansTamil-Regular.ttf", "கொண்டை"},
    {"Tamil", "NotoSansTamil-Regular.ttf", "ஸ்ரீ பெரியசாமி"},
    {"Telugu", "NotoSansTelugu-Regular.ttf", "క్షేత్రం"},
    {"Telugu", "NotoSansTelugu-Regular.ttf", "కార్యాలయం"},
    {"Kannada", "NotoSansKannada-Regular.ttf", "ಕ್ಷೇತ್ರ"},
    {"Kannada", "NotoSansKannada-Regular.ttf", "ಕರ್ನಾಟಕ ಫ಼"},
    {"Bengali", "NotoSansBengali-Regular.ttf", "ক্ষেত্র"},
    {"Bengali", "NotoSansBengali-Regular.ttf", "কিশোর বর্মন"},
    {"Bengali", "NotoSansBengali-Regular.ttf", "\u09AA\u09A1\u09BC\u09BF"},
    {"Gurmukhi", "NotoSansGurmukhi-Regular.ttf", "ਕਿਰਪਾ"},
    {"Gurmukhi", "NotoSansGurmukhi-Regular.ttf", "ਖ਼ਾਲਸਾ ਪ੍ਰੀਤ"},
};

// Above this share of differing pixels (see Mismatch), a rendering counts as different from
// HarfBuzz's own. Measured: every shaped word here comes out at 0.000; the same words drawn
// unshaped, as the statement did before, at 0.28 and above.
constexpr double kTolerance = 0.02;
constexpr double kSize = 48;  // points; rendered at 72 dpi, so one point is one pixel

class PdfTextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Shell("hb-view --version 2>/dev/null").empty() || Shell("pdftoppm -v 2>&1").empty())
      GTEST_SKIP() << "hb-view (libharfbuzz-bin) and pdftoppm (poppler-utils) are needed";
    dir_ = fs::temp_directory_path() / ("pdf-text-test-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

struct HaruDoc {
  std::unique_ptr<std::remove_pointer_t<HPDF_Doc>, decltype(&HPDF_Free)> doc{HPDF_New(nullptr, nullptr), &HPDF_Free};
  bool Save(const std::string& path) { return HPDF_SaveToFile(doc.get(), path.c_str()) == HPDF_OK; }
};

TEST_F(PdfTextTest, WordsInEveryScriptLookAsHarfBuzzDrawsThemAndComeBackAsText) {
  // One page per word, each as wide as its shaped text.
  HaruDoc pdf;
  PdfText text(pdf.doc.get(), kFonts, true);
  for (const Word& w : kWords) {
    HPDF_Page page = HPDF_AddPage(pdf.doc.get());
    double width = text.Width(w.text, std::string_view(w.font).find("Bold") != std::string_view::npos ? TextStyle::kBold : TextStyle::kRegular, kSize);
    HPDF_Page_SetWidth(page, static_cast<HPDF_REAL>(width + 64));
    HPDF_Page_SetHeight(page, 160);
    HPDF_Page_SetRGBFill(page, 0, 0, 0);
    text.Draw(page, 32, 60, w.text, std::string_view(w.font).find("Bold") != std::string_view::npos ? TextStyle::kBold : TextStyle::kRegular, kSize);
  }
  ASSERT_TRUE(text.error().empty()) << text.error();
  ASSERT_TRUE(text.Finish());
  std::string pdf_path = (dir_ / "words.pdf").string();
  ASSERT_TRUE(pdf.Save(pdf_path));
  // One embedded subset per font file, however many pages use it.
  std::set<std::string> files;
  for (const Word& w : kWords) files.insert(w.font);
  std::string fonts = Shell("pdffonts '" + pdf_path + "'");
  size_t embedded = 0;
  for (size_t at = 0; (at = fonts.find("CID TrueType", at)) != std::string::npos; ++at) ++embedded;
  EXPECT_EQ(embedded, files.size()) << fonts;
  // The pictures stay for people to look at: the PDF's page and HarfBuzz's own, side by side.
  const fs::path keep = fs::path(PARLEVO_ARTEFACT_DIR) / "pdf_text";
  fs::create_directories(keep);
  fs::copy_file(pdf_path, keep / "words.pdf", fs::copy_options::overwrite_existing);

  int page = 0;
  for (const Word& w : kWords) {
    ++page;
    SCOPED_TRACE(std::string(w.script) + " " + w.text);
    std::string n = std::to_string(page), base = (dir_ / ("w" + n)).string();
    std::string font = std::string(kFonts) + "/" + w.font;
    Shell("pdftoppm -q -r 72 -gray -png -singlefile -f " + n + " -l " + n + " '" + pdf_path + "' '" + base + "-pdf'");
    Shell("hb-view --font-file='" + font + "' --font-size=" + std::to_string(static_cast<int>(kSize)) +
          " --margin=48 -O png -o '" + base + "-hb.png' '" + w.text + "'");
    Shell("hb-view --shapers=fallback --font-file='" + font + "' --font-size=" + std::to_string(static_cast<int>(kSize)) +
          " --margin=48 -O png -o '" + base + "-unshaped.png' '" + w.text + "'");
    fs::copy_file(base + "-pdf.png", keep / ("w" + n + "-pdf.png"), fs::copy_options::overwrite_existing);
    fs::copy_file(base + "-hb.png", keep / ("w" + n + "-hb.png"), fs::copy_options::overwrite_existing);
    Gray ours = ReadPng(base + "-pdf.png"), reference = ReadPng(base + "-hb.png"), unshaped = ReadPng(base + "-unshaped.png");
    ASSERT_GT(ours.w, 0);
    ASSERT_GT(reference.w, 0);
    Box a = Ink(ours), b = Ink(reference);
    EXPECT_NEAR(a.w(), b.w(), 2);
    EXPECT_NEAR(a.h(), b.h(), 2);
    double mismatch = Mismatch(ours, reference);
    EXPECT_LT(mismatch, kTolerance);
    // The comparison tells shaped from unshaped text, so passing it means something.
    EXPECT_GT(Mismatch(unshaped, reference), kTolerance);
    std::printf("%-9s %-28s mismatch %.3f (unshaped %.3f)\n", w.script, w.text, mismatch, Mismatch(unshaped, reference));

    std::string extracted = Shell("pdftotext -q -f " + n + " -l " + n + " '" + pdf_path + "' -");
    while (!extracted.empty() && (extracted.back() == '\n' || extracted.back() == '\f')) extracted.pop_back();
    EXPECT_EQ(extracted, w.text);
  }
}

// A shortened name ends on a whole syllable: cutting after a virama or before a vowel sign would
// draw a broken letter (a dotted circle, a stray sign).
TEST(PdfTextFitTest, ShortenedTextEndsOnAWholeSyllableAndFits) {
  constexpr const char* kTexts[] = {"क्षेत्रीय ट्रेडर्स", "ધર્મેશ ટ્રેડર્સ", "கொண்டை ஸ்ரீ", "কিশোর বর্মন", "Sharma क्षेत्रीय",
                                    "Shah \xFF\xE0\xA4 क्षेत्र"};  // bytes that are not UTF-8 draw as U+FFFD
  std::unique_ptr<std::remove_pointer_t<HPDF_Doc>, decltype(&HPDF_Free)> doc(HPDF_New(nullptr, nullptr), &HPDF_Free);
  PdfText setter(doc.get(), kFonts, true);
  hb_unicode_funcs_t* ufuncs = hb_unicode_funcs_get_default();
  for (const char* text : kTexts) {
    SCOPED_TRACE(text);
    const double full = setter.Width(text, TextStyle::kRegular, 10);
    ASSERT_GT(full, 0);
    EXPECT_EQ(setter.Fit(text, TextStyle::kRegular, 10, full), text);
    for (double max = full - 0.5; max > 0; max -= 0.5) {
      std::string fitted = setter.Fit(text, TextStyle::kRegular, 10, max);
      ASSERT_TRUE(fitted.ends_with("\u2026")) << fitted;
      std::string prefix = fitted.substr(0, fitted.size() - 3);
      ASSERT_TRUE(std::string_view(text).starts_with(prefix)) << fitted;
      if (!prefix.empty()) {
        EXPECT_LE(setter.Width(fitted, TextStyle::kRegular, 10), max) << fitted;
      }
      // The character after the cut must start a new unit, not be a mark that belongs to the one before.
      hb_buffer_t* b = hb_buffer_create();
      hb_buffer_add_utf8(b, text + prefix.size(), -1, 0, -1);
      unsigned n = 0;
      hb_glyph_info_t* info = hb_buffer_get_glyph_infos(b, &n);
      if (n > 0 && !prefix.empty()) {
        auto category = hb_unicode_general_category(ufuncs, info[0].codepoint);
        EXPECT_TRUE(category != HB_UNICODE_GENERAL_CATEGORY_NON_SPACING_MARK &&
                    category != HB_UNICODE_GENERAL_CATEGORY_SPACING_MARK)
            << fitted;
        // Nor may the cut fall after a virama that joins two consonants into one conjunct.
        EXPECT_FALSE(prefix.ends_with("\u094D") || prefix.ends_with("\u0ACD") || prefix.ends_with("\u09CD")) << fitted;
      }
      hb_buffer_destroy(b);
    }
  }
  EXPECT_TRUE(setter.error().empty()) << setter.error();
}

}  // namespace
}  // namespace parlevo::reminder
