// The pairing code as a QR image in a data URL, ready for an <img> tag.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace parlevo::httpapi {

// "data:image/png;base64,..." of a QR code of text at error-correction level M: 8 x 8 pixels per
// module, no quiet zone, dark modules black and light ones white. Fails when the text does not
// fit in any QR version.
Result<std::string> encodeQRDataURL(std::string_view text);

// Draws the QR code of such a data URL for a terminal: Unicode half blocks, two module rows per
// line, inside the four-module quiet zone a phone's camera needs. Light modules are full blocks
// (the text colour) and dark ones spaces (the background), which reads right on the usual
// light-on-dark terminal; `dark_text` swaps them for dark-on-light ones. Fails on anything that
// is not such an image.
Result<std::string> qrDataURLToTerminalText(std::string_view data_url, bool dark_text = false);

}  // namespace parlevo::httpapi
