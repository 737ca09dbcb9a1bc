// Double-quoted text with escapes, for values named inside error messages.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace parlevo::whatsapp {

inline std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    // Where char is signed, UTF-8 bytes from 0x80 up are negative; the unsigned value keeps them
    // out of the control range, so they are copied unchanged.
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (u < 0x20 || u == 0x7f) {
          char buf[8];
          // Byte 0x01 becomes \x01: four characters and the terminator, within the eight bytes.
          std::snprintf(buf, sizeof buf, "\\x%02x", u);
          out += buf;
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace parlevo::whatsapp
