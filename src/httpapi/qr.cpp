/*
 * Turns text into a QR image inside a data URL, and turns such a URL back into a drawing for a
 * terminal. On the way out libqrencode makes the modules, each becomes one byte, WritePNG writes
 * them as a picture and base64 wraps the result. On the way back libpng unpacks the picture and
 * one pixel per module is sampled. Both directions rely on the same module size, so an image drawn
 * at another scale is refused or misread.
 */
#include "httpapi/qr.hpp"

#include <png.h>
#include <qrencode.h>

#include <cerrno>
#include <csetjmp>
#include <cstring>
#include <memory>
#include <vector>

#include "base/base64.hpp"

namespace parlevo::httpapi {
namespace {

// WritePNG depends on this being 8: eight 1-bit pixels fill exactly one byte, which lets a
// module's byte serve as image data unchanged.
constexpr int kPixelsPerModule = 8;

// The code is allocated by the C library and has to go back through QRcode_free, not delete.
struct QRFree {
  void operator()(QRcode* q) const { QRcode_free(q); }
};

// libpng calls this with the file piece by piece; the io pointer is the output string that
// WritePNG registered.
void AppendToString(png_structp png, png_bytep data, png_size_t len) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), len);
}
// A string needs no flushing, but passing null instead would make libpng use its default, which
// treats the io pointer as a FILE.
void NoFlush(png_structp) {}

// Writes a 1-bit grayscale image: with 8 pixels per module every module is exactly one byte of a
// row, 0x00 for dark and 0xff for light. Returns false when libpng reports an error. Everything
// that needs a destructor lives in the caller, because libpng leaves by longjmp.
bool WritePNG(const QRcode* code, const uint8_t* rows, std::string* out) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png) return false;
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return false;
  }
  // The first pass returns 0 and goes on. An error in a libpng call below jumps back here with a
  // nonzero value, so this must stand before the first write. The output string may then hold part
  // of a file.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  // A 21-module code gives a side of 168 pixels, stored as 21 bytes per row.
  const png_uint_32 side = static_cast<png_uint_32>(code->width) * kPixelsPerModule;
  png_set_write_fn(png, out, AppendToString, NoFlush);
  png_set_IHDR(png, info, side, side, 1, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < code->width; ++y) {
    png_const_bytep row = rows + static_cast<size_t>(y) * static_cast<size_t>(code->width);
    // Writing the same row 8 times makes each module as tall as it is wide.
    for (int k = 0; k < kPixelsPerModule; ++k) png_write_row(png, row);
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

Result<std::string> encodeQRDataURL(std::string_view text) {
  // The string encoder needs a terminating NUL, which a string_view does not promise.
  std::string owned(text);
  // Cleared so that a nonzero value after a failure comes from this attempt and not from an
  // earlier call.
  errno = 0;
  // Text with a NUL byte cannot go through the string encoder; it goes as plain 8-bit data.
  std::unique_ptr<QRcode, QRFree> code(
      owned.find('\0') == std::string::npos
          ? QRcode_encodeString(owned.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1)
          : QRcode_encodeData(static_cast<int>(owned.size()), reinterpret_cast<const unsigned char*>(owned.data()), 0,
                              QR_ECLEVEL_M));
  if (!code) {
    int err = errno;
    if (err == ERANGE) return Fail("qr: content too long");
    return Fail(std::string("qr: encode: ") + (err ? std::strerror(err) : "failed"));
  }
  // One byte per module: bit 0 of libqrencode's module byte is set for dark modules.
  std::vector<uint8_t> rows(static_cast<size_t>(code->width) * static_cast<size_t>(code->width));
  for (size_t i = 0; i < rows.size(); ++i) rows[i] = (code->data[i] & 1) ? 0x00 : 0xff;
  std::string png;
  if (!WritePNG(code.get(), rows.data(), &png)) return Fail("qr: png encode failed");
  return "data:image/png;base64," + base64::Encode(png);
}

Result<std::string> qrDataURLToTerminalText(std::string_view data_url, bool dark_text) {
  constexpr std::string_view kPrefix = "data:image/png;base64,";
  constexpr int kQuietZone = 4;
  if (!data_url.starts_with(kPrefix)) return Fail("qr: not a PNG data URL");
  std::string_view b64 = data_url.substr(kPrefix.size());
  Result<std::string> decoded = base64::Decode(b64);
  if (!decoded) return Fail("qr: bad base64");
  const std::string& png = *decoded;

  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return Fail("qr: bad PNG");
  // Asks for one byte per pixel whatever depth the file has, so the 1-bit image comes back as 0
  // and 255. The buffer size below is computed from this format, so it has to be set first.
  image.format = PNG_FORMAT_GRAY;
  std::vector<uint8_t> pixels(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) {
    png_image_free(&image);
    return Fail("qr: bad PNG");
  }
  const int size = static_cast<int>(image.width);
  // Checks the shape only: a square whose side is a multiple of 8.
  if (image.height != image.width || size % kPixelsPerModule != 0) return Fail("qr: not a QR image");
  const int modules = size / kPixelsPerModule;
  auto light = [&](int row, int col) {  // quiet zone included
    row -= kQuietZone;
    col -= kQuietZone;
    if (row < 0 || col < 0 || row >= modules || col >= modules) return true;
    const int center = kPixelsPerModule / 2;
    // Samples the middle of the module. In a 168-pixel image, row 1 and column 2 read index (8 +
    // 4) * 168 + 16 + 4 = 2036.
    return pixels[static_cast<size_t>((row * kPixelsPerModule + center) * size + col * kPixelsPerModule + center)] >= 128;
  };
  // 21 modules give 29 rows. QR widths are odd, so this is too, and the last line has only an
  // upper row.
  const int total = modules + 2 * kQuietZone;
  std::string out;
  for (int row = 0; row < total; row += 2) {
    for (int col = 0; col < total; ++col) {
      const bool top = light(row, col) != dark_text;
      // The row missing below the last one counts as light, which continues the quiet zone.
      const bool bottom = (row + 1 < total ? light(row + 1, col) : true) != dark_text;
      out += top && bottom ? "\u2588" : top ? "\u2580" : bottom ? "\u2584" : " ";
    }
    out += '\n';
  }
  return out;
}

}  // namespace parlevo::httpapi
