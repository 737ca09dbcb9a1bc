// Text on the statement's PDF pages in any script the statement meets. ASCII and the other
// characters of the built-in Helvetica's WinAnsi set stay in that font; every other run of text is
// shaped with HarfBuzz in the Noto font of its script and drawn as positioned glyphs of an
// embedded, subset TrueType font (Type 0, Identity-H), so conjuncts, vowel signs that sit left of
// their consonant, reph and nukta look as written, and copying or extracting the text still gives
// the original characters (a ToUnicode map, and the run's own text as ActualText).
#pragma once

#include <hpdf.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace parlevo::reminder {

enum class TextStyle { kRegular, kBold, kItalic };

// Sets text on the pages of one libharu document. Fonts are read on first use from font_dir; a
// missing one is remembered as error() and its text falls back to Helvetica. Finish() must be called
// once, after the last page is drawn and before the document is saved: only then are the glyphs
// used known, and the font subsets and their PDF objects written.
// THREAD-SAFETY: none; one per document, used by the thread that draws it.
class PdfText {
 public:
  PdfText(HPDF_Doc pdf, std::string font_dir, bool compress);
  ~PdfText();
  PdfText(const PdfText&) = delete;
  PdfText& operator=(const PdfText&) = delete;

  // Advance width of text in points at the given size.
  double Width(std::string_view text, TextStyle style, double size);
  // Draws text with its baseline starting at (x, y) in PDF points, in the page's current fill colour.
  void Draw(HPDF_Page page, double x, double y, std::string_view text, TextStyle style, double size);
  // Byte offsets at which text may be cut without splitting what is drawn as one unit (a syllable
  // with its marks, a conjunct), ascending, including 0 and text.size().
  std::vector<size_t> CutPoints(std::string_view text, TextStyle style);
  // Text cut at a cut point and ended with "…" so that it is at most max_width points wide;
  // text itself when it fits.
  std::string Fit(std::string_view text, TextStyle style, double size, double max_width);

  Status Finish();
  const std::string& error() const { return error_; }

 private:
  struct Face;
  struct Run;
  struct Shaped;
  Face* FaceFor(const std::string& file);
  std::vector<Run> Itemize(std::string_view text, TextStyle style);
  Shaped Shape(Face& face, std::string_view text, const Run& run);
  void Use(Face& face, HPDF_Page page);

  HPDF_Doc pdf_;
  std::string font_dir_;
  bool compress_;
  std::map<std::string, std::unique_ptr<Face>> faces_;  // by file name; null when missing
  std::string error_;
  int next_font_ = 0;
};

}  // namespace parlevo::reminder
