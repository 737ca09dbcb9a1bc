#include "httpapi/qr.hpp"

#include <openssl/evp.h>
#include <png.h>
#include <qrencode.h>

#include <cerrno>
#include <csetjmp>
#include <cstring>
#include <memory>
#include <vector>

namespace parlevo::httpapi {
namespace {

constexpr int kPixelsPerModule = 8;

struct QRFree {
  void operator()(QRcode* q) const { QRcode_free(q); }
};

void AppendToString(png_structp png, png_bytep data, png_size_t len) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), len);
}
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
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  const png_uint_32 side = static_cast<png_uint_32>(code->width) * kPixelsPerModule;
  png_set_write_fn(png, out, AppendToString, NoFlush);
  png_set_IHDR(png, info, side, side, 1, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < code->width; ++y) {
    png_const_bytep row = rows + static_cast<size_t>(y) * static_cast<size_t>(code->width);
    for (int k = 0; k < kPixelsPerModule; ++k) png_write_row(png, row);
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

std::string Base64(std::string_view data) {
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace

Result<std::string> encodeQRDataURL(std::string_view text) {
  std::string owned(text);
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
  return "data:image/png;base64," + Base64(png);
}

}  // namespace parlevo::httpapi
