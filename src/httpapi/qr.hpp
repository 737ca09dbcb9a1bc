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

}  // namespace parlevo::httpapi
