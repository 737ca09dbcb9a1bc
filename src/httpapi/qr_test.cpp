/*
 * Checks the QR image and its terminal drawing by taking them apart again with other tools than
 * the code uses to build them. OpenSSL undoes the base64, the PNG header is read byte by byte, and
 * libpng supplies the pixels. For the drawing, ReadBlocks turns the characters back into cells,
 * which are compared with a code made directly by libqrencode. That comparison holds only while
 * the test passes the same encoder settings as encodeQRDataURL.
 */
#include "httpapi/qr.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <png.h>
#include <qrencode.h>

#include <string>

namespace parlevo::httpapi {
namespace {

// EVP_DecodeBlock yields 3 bytes for every 4 characters and counts padding as zero bytes, so these
// are cut off afterwards: "QQ==" decodes to 3 bytes, less 2 for the padding, leaving 1.
std::string Unbase64(std::string_view b64) {
  std::string out(3 * b64.size() / 4 + 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
  EXPECT_GE(n, 0);
  size_t pad = b64.ends_with("==") ? 2 : b64.ends_with("=") ? 1 : 0;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// PNG stores integers with the high byte first: 00 00 00 A8 reads as 168. The cast to unsigned
// char keeps bytes from 0x80 up from being sign-extended into the higher bits.
uint32_t BigEndian(std::string_view s, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}

TEST(QRTest, PNGHasModuleSizedSides) {
  struct Case {
    const char* text;
    uint32_t modules;  // version 1 is 21 modules wide, version 2 is 25
  } cases[] = {{"hello", 21}, {"2@Abc+def/ghi=,jkl,mnop", 25}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto url = encodeQRDataURL(c.text);
    ASSERT_TRUE(url) << url.error().message();
    constexpr std::string_view kPrefix = "data:image/png;base64,";
    ASSERT_TRUE(url->starts_with(kPrefix));
    std::string b64 = url->substr(kPrefix.size());
    EXPECT_EQ(b64.size() % 4, 0u);
    std::string png = Unbase64(b64);
    // The 8-byte signature and the 25-byte IHDR chunk make 33 bytes, so the reads below stay in
    // range.
    ASSERT_GT(png.size(), 33u);
    EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    EXPECT_EQ(png.substr(12, 4), "IHDR");
    // Width sits at offset 16 and height at 20, straight after the chunk's length and type. 21
    // modules must give 168.
    EXPECT_EQ(BigEndian(png, 16), c.modules * 8);
    EXPECT_EQ(BigEndian(png, 20), c.modules * 8);
  }
}

TEST(QRTest, TopLeftFinderIsBlackAndQuietZoneAbsent) {
  auto url = encodeQRDataURL("hello");
  ASSERT_TRUE(url);
  // 22 is the length of the "data:image/png;base64," prefix.
  std::string png = Unbase64(url->substr(22));
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_memory(&img, png.data(), png.size()));
  img.format = PNG_FORMAT_GRAY;
  std::string pixels(PNG_IMAGE_SIZE(img), '\0');
  ASSERT_TRUE(png_image_finish_read(&img, nullptr, pixels.data(), 0, nullptr));
  auto at = [&](uint32_t x, uint32_t y) { return static_cast<unsigned char>(pixels[y * img.width + x]); };
  // The finder pattern's outer ring starts at the very first pixel, 8 pixels per module.
  EXPECT_EQ(at(0, 0), 0);
  // The last pixel of the first module; with (8, 8) below, it pins the module edge to exactly 8
  // pixels.
  EXPECT_EQ(at(7, 7), 0);
  EXPECT_EQ(at(8, 8), 255);    // second ring of the finder is light
  EXPECT_EQ(at(16, 16), 0);    // its centre is dark
  EXPECT_EQ(at(7 * 8, 0), 255);  // separator column after the finder
}

TEST(QRTest, TooLongTextFails) {
  // Even the largest QR version holds only 2331 bytes at level M, so 4000 cannot fit.
  auto url = encodeQRDataURL(std::string(4000, 'x'));
  ASSERT_FALSE(url);
  EXPECT_EQ(url.error().message(), "qr: content too long");
}

// Reads the terminal drawing back into light/dark cells, two rows per line.
std::vector<std::vector<bool>> ReadBlocks(const std::string& text) {
  std::vector<std::vector<bool>> rows;
  size_t at = 0;
  while (at < text.size()) {
    std::vector<bool> top, bottom;
    // If the text lacks its final newline, this reaches the string's terminating NUL, which
    // matches no case below and ends in the empty result.
    while (text[at] != '\n') {
      bool t = false, b = false;
      // The block characters take 3 bytes each in UTF-8, a space only 1, hence the different
      // steps.
      if (text.compare(at, 3, "\u2588") == 0) t = b = true, at += 3;
      else if (text.compare(at, 3, "\u2580") == 0) t = true, at += 3;
      else if (text.compare(at, 3, "\u2584") == 0) b = true, at += 3;
      else if (text[at] == ' ') at += 1;
      else return {};
      top.push_back(t);
      bottom.push_back(b);
    }
    ++at;
    rows.push_back(top);
    rows.push_back(bottom);
  }
  return rows;
}

TEST(QRTerminalTest, DrawsEveryModuleInsideAQuietZone) {
  const std::string text = "2@pairing-ref,key1,key2,adv";
  auto url = encodeQRDataURL(text);
  ASSERT_TRUE(url);
  QRcode* code = QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1);
  ASSERT_NE(code, nullptr);
  // The 8 is the quiet zone of 4 modules on both sides.
  const int w = code->width, total = w + 8;
  for (bool dark_text : {false, true}) {
    SCOPED_TRACE(dark_text);
    auto drawn = qrDataURLToTerminalText(*url, dark_text);
    ASSERT_TRUE(drawn) << drawn.error().message();
    auto cells = ReadBlocks(*drawn);
    // The total is odd, so a 21-module code with 29 rows takes 15 lines, which read back as 30
    // rows.
    ASSERT_EQ(cells.size(), static_cast<size_t>(total + 1));  // the last line's lower half is padding
    for (int r = 0; r < total; ++r) {
      ASSERT_EQ(cells[r].size(), static_cast<size_t>(total));
      for (int c = 0; c < total; ++c) {
        // Also guards the lookup below: for cells in the quiet zone the module data is not
        // touched, as the index would fall outside the code.
        const bool in_code = r >= 4 && c >= 4 && r < 4 + w && c < 4 + w;
        const bool dark = in_code && (code->data[(r - 4) * w + (c - 4)] & 1);
        // A set cell is one drawn in the text colour. That means a light module by default and a
        // dark one with dark_text, so a single comparison covers both modes.
        ASSERT_EQ(cells[r][c], dark == dark_text) << "row " << r << " col " << c;
      }
    }
  }
  QRcode_free(code);
  // Gets past the prefix check and must then fail because the content is no PNG.
  EXPECT_FALSE(qrDataURLToTerminalText("data:image/png;base64,AAAA"));
  EXPECT_FALSE(qrDataURLToTerminalText(""));
}

}  // namespace
}  // namespace parlevo::httpapi
