/*
 * Encodes a text with libqrencode and paints it on a libharu page as filled rectangles: first one
 * white square, then the dark modules on top. Encoding comes first, so a text that cannot be
 * encoded leaves the page untouched.
 */
#include "reminder/statement_qr.hpp"

#include <qrencode.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

namespace parlevo::reminder {

Status DrawQRCode(HPDF_Page page, double page_h, double x, double y, double size, std::string_view text) {
  constexpr double kPt = 72.0 / 25.4;
  const std::string s(text);
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(QRcode_encodeString(s.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1),
                                                       &QRcode_free);
  if (!code) return Fail("qr code: " + std::string(std::strerror(errno)));
  const int n = code->width;
  // The smallest code, 21 modules wide, counts as 29 with both borders, so a 29 mm square gives 1
  // mm modules.
  const double m = size / (n + 2 * kQRQuietModules);  // module side, mm
  auto rect = [&](double rx, double ry, double w, double h) {
    // PDF measures y upwards from the bottom edge. On a 297 mm page, a 10 mm high box at y = 50
    // has its lower edge at 237 mm.
    HPDF_Page_Rectangle(page, static_cast<HPDF_REAL>(rx * kPt), static_cast<HPDF_REAL>((page_h - ry - h) * kPt),
                        static_cast<HPDF_REAL>(w * kPt), static_cast<HPDF_REAL>(h * kPt));
  };
  HPDF_Page_SetRGBFill(page, 1, 1, 1);
  rect(x, y, size, size);
  HPDF_Page_Fill(page);
  HPDF_Page_SetRGBFill(page, 0, 0, 0);
  // One rectangle per run of dark modules in a row, all filled at once: fewer operators and no
  // hairline seams between neighbours.
  const double ox = x + kQRQuietModules * m, oy = y + kQRQuietModules * m;
  for (int r = 0; r < n; ++r) {
    for (int c = 0; c < n;) {
      if (!(code->data[r * n + c] & 1)) {
        ++c;
        continue;
      }
      int end = c;
      while (end < n && (code->data[r * n + end] & 1)) ++end;
      rect(ox + c * m, oy + r * m, (end - c) * m, m);
      c = end;
    }
  }
  HPDF_Page_Fill(page);
  return Ok();
}

}  // namespace parlevo::reminder
