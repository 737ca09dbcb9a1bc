/*
 * Maps a status snapshot to a tray state and draws that state's icon. StateOf picks the state,
 * LookOf gives its colour and texts, and iconForState passes the colour to iconBytes, which wraps
 * a one-colour PNG from libpng in an ICO header. The looks are constants that live as long as the
 * program, so the references LookOf returns stay valid.
 */
#include "tray/tray_state.hpp"

#include <png.h>

#include <array>
#include <vector>

namespace parlevo::tray {
namespace {

// Kept outside LookOf's own table because it serves both kStarting and a value that matches no
// case.
constexpr TrayLook kGrey{122, 122, 122, "starting\u2026", "starting\u2026"};

}  // namespace

const TrayLook& LookOf(TrayState s) {
  static constexpr TrayLook kDown{215, 58, 58, "service not running", "service not running"};
  static constexpr TrayLook kQR{245, 166, 35, "open dashboard to scan QR", "scan QR in dashboard"};
  static constexpr TrayLook kConnecting{122, 122, 122, "connecting\u2026", "connecting\u2026"};
  static constexpr TrayLook kConnected{37, 211, 102, "WhatsApp connected \u00b7 ready", "connected"};
  static constexpr TrayLook kLoggedOut{215, 58, 58, "logged out", "logged out"};
  switch (s) {
    case TrayState::kStarting: return kGrey;
    case TrayState::kServiceDown: return kDown;
    case TrayState::kAwaitingQR: return kQR;
    case TrayState::kConnecting: return kConnecting;
    case TrayState::kConnected: return kConnected;
    case TrayState::kLoggedOut: return kLoggedOut;
  }
  return kGrey;
}

TrayState StateOf(const serviceSnapshot& s) {
  // Tested before the text, which then no longer matters: "connected" with Reachable false is
  // still kServiceDown.
  if (!s.Reachable) return TrayState::kServiceDown;
  const std::string& w = s.WhatsAppState;
  if (w == "awaiting_qr") return TrayState::kAwaitingQR;
  if (w == "connecting" || w == "disconnected") return TrayState::kConnecting;
  if (w == "connected") return TrayState::kConnected;
  if (w == "logged_out") return TrayState::kLoggedOut;
  // An empty or unknown state reads as starting, not as a failure.
  return TrayState::kStarting;
}

namespace {

// libpng calls this repeatedly with pieces of the file. The length is passed on because the data
// may hold zero bytes.
void AppendPNG(png_structp png, png_bytep data, png_size_t n) {
  auto* out = static_cast<std::string*>(png_get_io_ptr(png));
  out->append(reinterpret_cast<const char*>(data), n);
}

constexpr int kSide = 16;

// libpng reports errors by longjmp, so this frame holds nothing that needs destroying.
bool WritePNG(png_structp png, png_infop info, std::string* out, const uint8_t* row) {
  // A libpng error in any call below lands here a second time with a nonzero value. The string
  // belongs to the caller, so the jump skips no destructor of it.
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_write_fn(png, out, AppendPNG, nullptr);
  png_set_IHDR(png, info, kSide, kSide, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  // One 64-byte row is written 16 times, as all the rows are alike.
  for (int y = 0; y < kSide; ++y) png_write_row(png, row);
  png_write_end(png, nullptr);
  return true;
}

// A 16x16 RGBA PNG of one colour; empty if libpng fails.
std::string SolidPNG(uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
  std::array<uint8_t, kSide * 4> row;
  for (size_t x = 0; x < kSide; ++x) {
    row[x * 4] = r;
    row[x * 4 + 1] = g;
    row[x * 4 + 2] = b;
    row[x * 4 + 3] = a;
  }
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (png == nullptr) return "";
  png_infop info = png_create_info_struct(png);
  std::string out;
  const bool ok = info != nullptr && WritePNG(png, info, &out, row.data());
  // Reached after success and failure alike, so the structures are freed either way; info may be
  // null here.
  png_destroy_write_struct(&png, info ? &info : nullptr);
  return ok ? out : "";
}

// ICO numbers are little-endian whatever the machine: 32 is written as the bytes 32, 0.
void Put16(std::string& s, uint16_t v) {
  s.push_back(static_cast<char>(v & 0xff));
  s.push_back(static_cast<char>(v >> 8));
}

void Put32(std::string& s, uint32_t v) {
  Put16(s, static_cast<uint16_t>(v & 0xffff));
  Put16(s, static_cast<uint16_t>(v >> 16));
}

}  // namespace

std::string iconBytes(uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
  const std::string png = SolidPNG(r, g, b, a);
  std::string ico;
  Put16(ico, 0);  // reserved
  Put16(ico, 1);  // type: icon
  Put16(ico, 1);  // one image
  ico.push_back(16);  // width
  ico.push_back(16);  // height
  ico.push_back(0);   // colour count
  ico.push_back(0);   // reserved
  Put16(ico, 1);      // planes
  Put16(ico, 32);     // bits per pixel
  Put32(ico, static_cast<uint32_t>(png.size()));
  // 6 header bytes and one 16-byte entry make 22. Another field or entry above would move the
  // image and change this offset.
  Put32(ico, 22);     // the image follows the header and the one entry
  return ico + png;
}

std::string iconForState(TrayState s) {
  const TrayLook& l = LookOf(s);
  return iconBytes(l.r, l.g, l.b, 255);
}

}  // namespace parlevo::tray
