// The statement's UPI QR code, drawn as vector modules so that it prints and scans sharply at
// any zoom.
#pragma once

#include <hpdf.h>

#include <string_view>

#include "base/error.hpp"

namespace parlevo::reminder {

// Modules of white border a phone camera needs around the code to find it.
inline constexpr int kQRQuietModules = 4;

// Draws text as a QR code (error correction M) into the square of side size_mm whose top-left
// corner is (x_mm, y_mm) from the page's top-left; the square holds the quiet zone, filled white,
// and the modules in black. Leaves the fill colour black. Error: "qr code: %s" when the text
// cannot be encoded.
Status DrawQRCode(HPDF_Page page, double page_height_mm, double x_mm, double y_mm, double size_mm, std::string_view text);

}  // namespace parlevo::reminder
