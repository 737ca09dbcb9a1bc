#include "reminder/statement_pdf.hpp"

#include <hpdf.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <system_error>
#include <vector>

#include "base/file.hpp"
#include "base/random.hpp"
#include "base/time.hpp"
#include "base/utf16.hpp"
#include "platform/host.hpp"
#include "reminder/format.hpp"
#include "reminder/pdf_text.hpp"
#include "reminder/statement_qr.hpp"

#ifndef PARLEVO_FONT_DIR
#define PARLEVO_FONT_DIR "/usr/share/fonts/truetype/noto"
#endif
#ifndef PARLEVO_WEB_ADDRESS
#define PARLEVO_WEB_ADDRESS "www.parlevox.com"
#endif

namespace parlevo::reminder {
namespace {

using namespace std::chrono;

constexpr double kPt = 72.0 / 25.4;  // points per millimetre
constexpr double kPageW = 210, kPageH = 297;
constexpr double kLeft = 14, kTop = 10, kRight = 14, kBottom = 18;
constexpr double kCellMargin = 1.0;  // padding inside a cell, mm

struct RGB {
  int r, g, b;
};
constexpr RGB kInk{10, 18, 8}, kTeal{7, 94, 84}, kRuleGreen{18, 140, 126}, kMuted{104, 123, 107},
    kBoxFill{244, 247, 245}, kBoxBorder{205, 221, 213}, kBodyText{45, 61, 48}, kGrid{226, 236, 231},
    kStripe{240, 253, 244}, kTotalFill{220, 252, 231}, kFooterRule{220, 235, 227}, kWhite{255, 255, 255};

using Style = TextStyle;

// The statement drawn the way a simple report writer draws: a cursor in millimetres from the
// top-left corner, cells and lines, automatic page breaks with a footer on every page.
class Writer {
 public:
  Writer(HPDF_Doc pdf, std::string font_dir, bool compress) : pdf_(pdf), text_setter_(pdf, std::move(font_dir), compress) {}

  std::function<void()> footer;
  double x = kLeft, y = kTop;
  int pages = 0;

  void AddPage() {
    if (page_ && footer) {
      // The footer sets its own font, colours and line width; the page that follows must look
      // like the one before it, so what was in force is put back.
      const Style style = style_;
      const double size = size_, line_width = line_width_;
      const RGB text = text_, draw = draw_, fill = fill_;
      footer();
      style_ = style, size_ = size, line_width_ = line_width;
      text_ = text, draw_ = draw, fill_ = fill;
    }
    page_ = HPDF_AddPage(pdf_);
    HPDF_Page_SetSize(page_, HPDF_PAGE_SIZE_A4, HPDF_PAGE_PORTRAIT);
    ++pages;
    x = kLeft;
    y = kTop;
    // A new page starts with the default graphics state; reapply what is set.
    HPDF_Page_SetLineWidth(page_, line_width_ * kPt);
    SetDrawColor(draw_);
    SetFillColor(fill_);
  }
  void Close() {
    if (page_ && footer) footer();
  }

  void SetFont(Style s, double size) { style_ = s, size_ = size; }
  void SetTextColor(RGB c) { text_ = c; }
  void SetDrawColor(RGB c) {
    draw_ = c;
    if (page_) HPDF_Page_SetRGBStroke(page_, c.r / 255.f, c.g / 255.f, c.b / 255.f);
  }
  void SetFillColor(RGB c) {
    fill_ = c;
    if (page_) HPDF_Page_SetRGBFill(page_, c.r / 255.f, c.g / 255.f, c.b / 255.f);
  }
  void SetLineWidth(double w) {
    line_width_ = w;
    if (page_) HPDF_Page_SetLineWidth(page_, w * kPt);
  }
  void Line(double x1, double y1, double x2, double y2) {
    HPDF_Page_MoveTo(page_, x1 * kPt, (kPageH - y1) * kPt);
    HPDF_Page_LineTo(page_, x2 * kPt, (kPageH - y2) * kPt);
    HPDF_Page_Stroke(page_);
  }
  void RectFD(double rx, double ry, double w, double h) {
    HPDF_Page_Rectangle(page_, rx * kPt, (kPageH - ry - h) * kPt, w * kPt, h * kPt);
    HPDF_Page_FillStroke(page_);
  }

  // w 0: to the right margin. next_line: back to the left margin below the cell.
  void Cell(double w, double h, std::string_view text, bool border, bool next_line, char align, bool fill) {
    if (y + h > kPageH - kBottom && pages > 0 && !in_footer_) {
      double keep_x = x;
      AddPage();
      x = keep_x;
    }
    if (w == 0) w = kPageW - kRight - x;
    if (fill || border) {
      HPDF_Page_Rectangle(page_, x * kPt, (kPageH - y - h) * kPt, w * kPt, h * kPt);
      if (fill && border) HPDF_Page_FillStroke(page_);
      else if (fill) HPDF_Page_Fill(page_);
      else HPDF_Page_Stroke(page_);
    }
    if (!text.empty()) {
      double width = TextWidth(text);
      double tx = align == 'R' ? x + w - kCellMargin - width : align == 'C' ? x + (w - width) / 2 : x + kCellMargin;
      // Baseline as report writers place it: middle of the cell plus a third of the font size.
      double baseline = y + h / 2 + 0.3 * size_ / kPt;
      DrawText(tx, baseline, text);
    }
    if (next_line) {
      x = kLeft;
      y += h;
    } else {
      x += w;
    }
  }

  // Wrapped, left-aligned, full width, no border.
  void MultiCell(double h, std::string_view text) {
    double w = kPageW - kRight - x;
    double max = w - 2 * kCellMargin;
    std::string line;
    size_t i = 0;
    while (i < text.size()) {
      size_t sp = text.find(' ', i);
      std::string_view word = text.substr(i, sp == std::string_view::npos ? std::string_view::npos : sp - i);
      std::string candidate = line.empty() ? std::string(word) : line + " " + std::string(word);
      if (!line.empty() && TextWidth(candidate) > max) {
        Cell(w, h, line, false, true, 'L', false);
        line = std::string(word);
      } else {
        line = std::move(candidate);
      }
      if (sp == std::string_view::npos) break;
      i = sp + 1;
    }
    if (!line.empty()) Cell(w, h, line, false, true, 'L', false);
  }

  // text shortened with "…" so that it fits a cell of width w instead of running into the next.
  std::string Fit(std::string_view text, double w) {
    return text_setter_.Fit(text, style_, size_, (w - 2 * kCellMargin) * kPt);
  }

  HPDF_Page page() const { return page_; }
  void BeginFooter() { in_footer_ = true; }
  void EndFooter() { in_footer_ = false; }
  // Embeds the fonts' glyphs; after the last page, before saving.
  Status Finish() {
    if (!text_setter_.error().empty()) return Fail(Error(text_setter_.error()));
    return text_setter_.Finish();
  }

 private:
  double TextWidth(std::string_view text) { return text_setter_.Width(text, style_, size_) / kPt; }

  void DrawText(double tx, double baseline, std::string_view text) {
    HPDF_Page_SetRGBFill(page_, text_.r / 255.f, text_.g / 255.f, text_.b / 255.f);
    text_setter_.Draw(page_, tx * kPt, (kPageH - baseline) * kPt, text, style_, size_);
    HPDF_Page_SetRGBFill(page_, fill_.r / 255.f, fill_.g / 255.f, fill_.b / 255.f);
  }

  HPDF_Doc pdf_;
  HPDF_Page page_ = nullptr;
  PdfText text_setter_;
  bool in_footer_ = false;
  Style style_ = Style::kRegular;
  double size_ = 10;
  RGB text_{0, 0, 0}, draw_{0, 0, 0}, fill_{0, 0, 0};
  double line_width_ = 0.2;
};

struct HaruError {
  HPDF_STATUS code = HPDF_OK;
  HPDF_STATUS detail = 0;
};

void OnHaruError(HPDF_STATUS code, HPDF_STATUS detail, void* data) {
  auto* e = static_cast<HaruError*>(data);
  if (e->code == HPDF_OK) *e = {code, detail};
}

std::string FileLabel(std::string_view label) {
  std::string out;
  for (size_t i = 0; i < label.size();) {
    char32_t cp = DecodeRune(label, &i);
    bool keep = (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9') || cp == '-' || cp == '_';
    out += keep ? static_cast<char>(cp) : '_';
  }
  return out;
}

}  // namespace

std::string StatementFontDir() {
  // The Windows package installs the fonts in "fonts" beside the programs; elsewhere they are the
  // system's.
  if (auto exe = platform::ExecutablePath()) {
    std::filesystem::path beside = U8Path(*exe).parent_path() / "fonts";
    std::error_code ec;
    if (std::filesystem::exists(beside / "NotoSans-Regular.ttf", ec)) return PathText(beside);
  }
  return PARLEVO_FONT_DIR;
}

Result<std::string> GenerateStatementPDF(const std::string& folder, std::string_view party_label,
                                         std::string_view mobile, double total,
                                         std::span<const tally::OverdueBill> bills, std::string_view company,
                                         const StatementOptions& options) {
  std::error_code ec;
  std::filesystem::create_directories(U8Path(folder), ec);
  if (ec) return Fail(Wrap(Error("mkdir " + folder + ": " + ec.message()), "create pdf directory failed"));
  std::filesystem::permissions(U8Path(folder), std::filesystem::perms(0755), ec);

  tally::Date today = options.today.value_or([] {
    LocalTime t = ToLocal(SystemNow());
    return tally::Date{year(t.year), month(static_cast<unsigned>(t.month)), day(static_cast<unsigned>(t.day))};
  }());
  static constexpr const char* kMon[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char shown_date[16], file_date[16];
  std::snprintf(shown_date, sizeof shown_date, "%02u %s %04d", static_cast<unsigned>(today.day()),
                kMon[static_cast<unsigned>(today.month()) - 1], static_cast<int>(today.year()));
  std::snprintf(file_date, sizeof file_date, "%04d%02u%02u", static_cast<int>(today.year()),
                static_cast<unsigned>(today.month()), static_cast<unsigned>(today.day()));

  HaruError err;
  std::unique_ptr<std::remove_pointer_t<HPDF_Doc>, decltype(&HPDF_Free)> doc(HPDF_New(OnHaruError, &err), &HPDF_Free);
  if (!doc) return Fail(Wrap(Error("cannot create the PDF document"), "write statement pdf failed"));
  HPDF_SetCompressionMode(doc.get(), options.compress ? HPDF_COMP_ALL : HPDF_COMP_NONE);
  Writer w(doc.get(), options.font_dir.empty() ? StatementFontDir() : options.font_dir, options.compress);

  w.footer = [&w] {
    w.BeginFooter();
    w.x = kLeft;
    w.y = kPageH - 17;
    w.SetLineWidth(0.4);
    w.SetDrawColor(kFooterRule);
    w.Line(14, w.y, 196, w.y);
    w.x = kLeft;
    w.y = kPageH - 13.5;
    w.SetFont(Style::kBold, 8);
    w.SetTextColor(kRuleGreen);
    w.Cell(0, 4, std::string("Sent via ") + PARLEVO_WEB_ADDRESS, false, true, 'C', false);
    w.SetFont(Style::kRegular, 7.5);
    w.SetTextColor(kMuted);
    w.Cell(0, 3.5, std::string("Automated WhatsApp Invoicing & Payment Reminders for TallyPrime  |  ") + PARLEVO_WEB_ADDRESS,
           false, false, 'C', false);
    w.EndFooter();
  };
  w.AddPage();

  // Heading.
  w.y = 14;
  w.x = kLeft;
  w.SetFont(Style::kBold, 17);
  w.SetTextColor(kInk);
  w.Cell(0, 8, w.Fit(company, kPageW - kLeft - kRight), false, true, 'C', false);
  w.SetFont(Style::kBold, 10.5);
  w.SetTextColor(kTeal);
  w.Cell(0, 6, "OUTSTANDING PAYMENT STATEMENT", false, true, 'C', false);
  w.y += 2;
  w.SetLineWidth(0.5);
  w.SetDrawColor(kRuleGreen);
  w.Line(14, w.y, 196, w.y);

  // Customer box.
  w.y += 3.5;
  const double T = w.y;
  w.SetFillColor(kBoxFill);
  w.SetDrawColor(kBoxBorder);
  w.SetLineWidth(0.3);
  w.RectFD(14, T, 182, 17);
  w.y = T + 2;
  w.x = 18;
  auto label = [&](std::string_view text, double width) {
    w.SetFont(Style::kBold, 9);
    w.SetTextColor(kMuted);
    w.Cell(width, 5.5, text, false, false, 'L', false);
  };
  label("Customer Name:", 30);
  w.SetFont(Style::kBold, 9);
  w.SetTextColor(kInk);
  w.Cell(80, 5.5, w.Fit(party_label, 80), false, false, 'L', false);
  label("Statement Date:", 32);
  w.SetFont(Style::kRegular, 9);
  w.SetTextColor(kInk);
  w.Cell(0, 5.5, shown_date, false, true, 'L', false);
  w.x = 18;
  label("Phone / Mobile:", 30);
  w.SetFont(Style::kRegular, 9);
  w.SetTextColor(kInk);
  std::string shown_mobile = mobile.empty() ? "-" : (mobile.starts_with("+") ? std::string(mobile) : "+" + std::string(mobile));
  w.Cell(80, 5.5, shown_mobile, false, false, 'L', false);
  label("Pending Bills:", 32);
  w.SetFont(Style::kBold, 9);
  w.SetTextColor(kTeal);
  w.Cell(0, 5.5, std::to_string(bills.size()) + " Bills Overdue", false, true, 'L', false);

  // Table.
  w.y = T + 20;
  w.x = kLeft;
  w.SetFillColor(kTeal);
  w.SetTextColor(kWhite);
  w.SetFont(Style::kBold, 8.8);
  w.SetDrawColor(kTeal);
  w.SetLineWidth(0.3);
  w.Cell(10, 7.5, "#", true, false, 'C', true);
  w.Cell(52, 7.5, "Invoice / Bill Ref", true, false, 'L', true);
  w.Cell(30, 7.5, "Bill Date", true, false, 'C', true);
  w.Cell(30, 7.5, "Due Date", true, false, 'C', true);
  w.Cell(25, 7.5, "Overdue", true, false, 'C', true);
  w.Cell(35, 7.5, "Amount (Rs.)", true, true, 'R', true);

  w.SetFont(Style::kRegular, 8.5);
  w.SetTextColor(kBodyText);
  w.SetDrawColor(kGrid);
  w.SetFillColor(kStripe);
  for (size_t i = 0; i < bills.size(); ++i) {
    const auto& b = bills[i];
    bool stripe = (i + 1) % 2 == 0;
    w.Cell(10, 6.5, std::to_string(i + 1), true, false, 'C', stripe);
    w.Cell(52, 6.5, w.Fit("  " + b.BillRef, 52), true, false, 'L', stripe);
    w.Cell(30, 6.5, b.BillDate, true, false, 'C', stripe);
    w.Cell(30, 6.5, b.DueDate, true, false, 'C', stripe);
    w.Cell(25, 6.5, std::to_string(b.OverdueDays) + " days", true, false, 'C', stripe);
    w.Cell(35, 6.5, formatINR(b.Amount) + "  ", true, true, 'R', stripe);
  }

  w.SetFont(Style::kBold, 9);
  w.SetFillColor(kTotalFill);
  w.SetTextColor(kTeal);
  w.SetDrawColor(kRuleGreen);
  w.Cell(147, 8, "Total Overdue Amount :  ", true, false, 'R', true);
  w.Cell(35, 8, "Rs. " + formatINR(total) + "  ", true, true, 'R', true);

  // The UPI payment request under the total: the QR code at the right with the UPI ID under it,
  // what to do with it at its left.
  if (!options.upi_link.empty()) {
    constexpr double kQR = 34, kBlock = kQR + 6;
    w.y += 3;
    if (w.y + kBlock > kPageH - kBottom) w.AddPage();
    const double top = w.y, qr_x = kPageW - kRight - kQR;
    if (Status st = DrawQRCode(w.page(), kPageH, qr_x, top, kQR, options.upi_link); !st)
      return Fail(Wrap(st.error(), "write statement pdf failed"));
    w.SetFillColor(kWhite);
    w.x = qr_x;
    w.y = top + kQR;
    w.SetFont(Style::kRegular, 8);
    w.SetTextColor(kInk);
    w.Cell(kQR, 4, w.Fit("UPI ID: " + options.upi_id, 70), false, true, 'R', false);
    w.x = kLeft;
    w.y = top + 11;
    w.SetFont(Style::kBold, 11);
    w.SetTextColor(kTeal);
    w.Cell(qr_x - kLeft - 3, 6, "Scan to pay \u20B9" + formatINR(total) + " with any UPI app", false, true, 'R', false);
    w.SetFont(Style::kRegular, 8.5);
    w.SetTextColor(kMuted);
    w.Cell(qr_x - kLeft - 3, 5, "The amount and our account are filled in for you.", false, true, 'R', false);
    w.y = top + kBlock;
  }

  w.x = kLeft;
  w.y += 5;
  w.SetFont(Style::kItalic, 8);
  w.SetTextColor(kMuted);
  w.MultiCell(4.2,
              "Kindly arrange payment for the above pending bill(s) at your earliest convenience. If the payment has "
              "already been remitted, please share the transaction details or ignore this statement.");
  w.x = kLeft;
  w.y += 4;
  w.SetFont(Style::kBold, 9);
  w.SetTextColor(kInk);
  w.Cell(0, 4.5, "For " + std::string(company), false, true, 'R', false);
  w.SetFont(Style::kRegular, 8);
  w.SetTextColor(kMuted);
  w.Cell(0, 4, "(Authorized Signatory / Automated Statement)", false, true, 'R', false);
  w.Close();

  if (Status st = w.Finish(); !st) return Fail(Wrap(st.error(), "write statement pdf failed"));
  if (err.code != HPDF_OK) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "PDF writer error 0x%04X (detail %u)", static_cast<unsigned>(err.code),
                  static_cast<unsigned>(err.detail));
    return Fail(Wrap(Error(buf), "write statement pdf failed"));
  }
  // Every statement gets a file of its own: two parties whose labels clean to the same text, one
  // party in two companies, or names that differ only in case on Windows would otherwise share a
  // name, and the last writer would send its statement to the others. A random part (lower-case,
  // so case-blind file systems keep them apart) makes the name new; an existing file is never
  // written over.
  std::string path;
  for (int attempt = 0; path.empty(); ++attempt) {
    auto token = random::CryptoHex(4);
    if (!token || attempt == 8) return Fail(Wrap(Error("cannot name a new statement file"), "write statement pdf failed"));
    std::string candidate =
        PathText(U8Path(folder) / U8Path("Statement_" + FileLabel(party_label) + "_" + file_date + "_" + *token + ".pdf"));
    if (!std::filesystem::exists(U8Path(candidate), ec)) path = std::move(candidate);
  }
  // Made in memory and written beside the target, then renamed, so a queued reminder never sends
  // a half-written file; our own writer, because the PDF library opens files by ANSI name and a
  // data folder may have letters outside that code page.
  std::string bytes;
  if (HPDF_SaveToStream(doc.get()) != HPDF_OK) return Fail(Wrap(Error("cannot write " + path), "write statement pdf failed"));
  bytes.resize(HPDF_GetStreamSize(doc.get()));
  HPDF_UINT32 got = static_cast<HPDF_UINT32>(bytes.size());
  if (HPDF_ReadFromStream(doc.get(), reinterpret_cast<HPDF_BYTE*>(bytes.data()), &got) != HPDF_OK &&
      got != bytes.size())
    return Fail(Wrap(Error("cannot write " + path), "write statement pdf failed"));
  bytes.resize(got);
  if (Status st = WriteFileAtomic(path, bytes, 0644); !st) return Fail(Wrap(st.error(), "write statement pdf failed"));
  return path;
}

}  // namespace parlevo::reminder
