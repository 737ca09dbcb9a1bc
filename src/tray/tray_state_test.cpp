/*
 * Checks the icon bytes for each state and then StatusWatch, driven one snapshot at a time on a
 * headless tray. The icon test reads the ICO fields with Le and decodes the image with libpng, so
 * the writer is not checked against its own helpers. The watch tests call Cycle directly, which
 * needs no poller thread, server or real service.
 */
#include "tray/tray_state.hpp"

#include <gtest/gtest.h>
#include <png.h>

#include <cstring>
#include <vector>

#include "platform/tray_icon.hpp"
#include "tray/tray_app.hpp"

namespace parlevo::tray {
namespace {

// Reads n bytes, at most 4, as a little-endian number: 32, 0 gives 32. The step through uint8_t
// matters where char is signed, since a byte of 0xff would otherwise spread ones over the higher
// bits.
uint32_t Le(const std::string& s, size_t at, size_t n) {
  uint32_t v = 0;
  for (size_t i = 0; i < n; ++i) v |= static_cast<uint32_t>(static_cast<uint8_t>(s[at + i])) << (8 * i);
  return v;
}

TEST(TrayIconTest, IconIsAnIcoHoldingOne16x16PngOfTheStateColour) {
  struct Case {
    TrayState state;
    uint8_t r, g, b;
  };
  static constexpr Case kCases[] = {
      {TrayState::kStarting, 122, 122, 122},  {TrayState::kServiceDown, 215, 58, 58},
      {TrayState::kAwaitingQR, 245, 166, 35}, {TrayState::kConnecting, 122, 122, 122},
      {TrayState::kConnected, 37, 211, 102},  {TrayState::kLoggedOut, 215, 58, 58},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(static_cast<int>(c.state));
    const std::string ico = iconForState(c.state);
    // Must stop the test on failure: the reads below go up to byte 21, and size() - 22 would wrap
    // around on a shorter string.
    ASSERT_GT(ico.size(), 22u);
    EXPECT_EQ(Le(ico, 0, 2), 0u);   // reserved
    EXPECT_EQ(Le(ico, 2, 2), 1u);   // icon
    EXPECT_EQ(Le(ico, 4, 2), 1u);   // one image
    EXPECT_EQ(Le(ico, 6, 1), 16u);  // width
    EXPECT_EQ(Le(ico, 7, 1), 16u);  // height
    EXPECT_EQ(Le(ico, 8, 2), 0u);   // colour count, reserved
    EXPECT_EQ(Le(ico, 10, 2), 1u);  // planes
    EXPECT_EQ(Le(ico, 12, 2), 32u);
    // The entry's length has to cover exactly the rest of the file after the 22 header bytes.
    EXPECT_EQ(Le(ico, 14, 4), ico.size() - 22);
    EXPECT_EQ(Le(ico, 18, 4), 22u);

    png_image img;
    std::memset(&img, 0, sizeof(img));
    img.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_memory(&img, ico.data() + 22, ico.size() - 22)) << img.message;
    EXPECT_EQ(img.width, 16u);
    EXPECT_EQ(img.height, 16u);
    // Has to be set before the buffer is sized, since PNG_IMAGE_SIZE depends on the format: 16 x
    // 16 pixels of 4 bytes make 1024.
    img.format = PNG_FORMAT_RGBA;
    std::vector<uint8_t> px(PNG_IMAGE_SIZE(img));
    ASSERT_TRUE(png_image_finish_read(&img, nullptr, px.data(), 0, nullptr)) << img.message;
    // Steps one RGBA pixel at a time. The first wrong one ends the test, so a bad colour does not
    // print 256 failures.
    for (size_t i = 0; i < px.size(); i += 4) {
      ASSERT_EQ(px[i], c.r) << "pixel " << i / 4;
      ASSERT_EQ(px[i + 1], c.g);
      ASSERT_EQ(px[i + 2], c.b);
      ASSERT_EQ(px[i + 3], 255);
    }
  }
}

serviceSnapshot Up(const char* whatsapp) {
  serviceSnapshot s;
  // A default snapshot is unreachable, and StateOf would then call it down whatever the text.
  s.Reachable = true;
  s.WhatsAppState = whatsapp;
  return s;
}

TEST(StatusWatchTest, SnapshotsDriveIconTooltipAndMenuLine) {
  struct Case {
    const char* name;
    serviceSnapshot snap;
    const char* tooltip;
    const char* menu;
    TrayState state;
  };
  // "pairing" stands for a state the tray does not know, which must read as starting.
  const Case kCases[] = {
      {"down", serviceSnapshot{}, "Parlevox \u00b7 service not running", "Status: service not running",
       TrayState::kServiceDown},
      {"qr", Up("awaiting_qr"), "Parlevox \u00b7 open dashboard to scan QR", "Status: scan QR in dashboard",
       TrayState::kAwaitingQR},
      {"connecting", Up("connecting"), "Parlevox \u00b7 connecting\u2026", "Status: connecting\u2026",
       TrayState::kConnecting},
      // A service that is up but disconnected is grey, not red.
      {"disconnected", Up("disconnected"), "Parlevox \u00b7 connecting\u2026", "Status: connecting\u2026",
       TrayState::kConnecting},
      {"connected", Up("connected"), "Parlevox \u00b7 WhatsApp connected \u00b7 ready", "Status: connected",
       TrayState::kConnected},
      {"logged out", Up("logged_out"), "Parlevox \u00b7 logged out", "Status: logged out", TrayState::kLoggedOut},
      {"unknown", Up("pairing"), "Parlevox \u00b7 starting\u2026", "Status: starting\u2026", TrayState::kStarting},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new tray and watch, so that prev_ is kStarting again and no down cycle is
    // carried over.
    platform::HeadlessTray tray;
    const int status = tray.AddItem({.title = "Status: starting\u2026", .disabled = true});
    // The icon starts as "starting": the first cycle draws only when the state differs.
    tray.SetTooltip("initial");
    StatusWatch watch(tray, status, [] {});
    watch.Cycle(c.snap);
    EXPECT_EQ(watch.state(), c.state);
    EXPECT_EQ(tray.Items()[0].title, c.menu);
    // The state equals prev_ here, so the tooltip must be left alone, while the menu line checked
    // above is rewritten all the same.
    if (c.state == TrayState::kStarting) {
      EXPECT_EQ(tray.Tooltip(), "initial");
    } else {
      EXPECT_EQ(tray.Tooltip(), c.tooltip);
      EXPECT_EQ(tray.Icon(), iconForState(c.state));
    }
  }
}

TEST(StatusWatchTest, WatchdogRestartsOnEverySecondConsecutiveDownCycle) {
  platform::HeadlessTray tray;
  int restarts = 0;
  StatusWatch watch(tray, tray.AddItem({}), [&] { ++restarts; });
  // Cycles 1 and 2 give the first restart, and 3 and 4 the second, as the count begins again. The
  // up in cycle 5 changes nothing. The down in cycle 6 is cleared by the up in cycle 7, so only 8
  // and 9 together give the third.
  const serviceSnapshot down, up = Up("connected");
  const struct {
    const serviceSnapshot* snap;
    int restarts_after;
  } kSteps[] = {{&down, 0}, {&down, 1}, {&down, 1}, {&down, 2}, {&up, 2}, {&down, 2}, {&up, 2}, {&down, 2}, {&down, 3}};
  // The total is compared after each cycle, so a restart that comes one cycle early or late is
  // caught, not just a wrong sum.
  for (size_t i = 0; i < std::size(kSteps); ++i) {
    SCOPED_TRACE("cycle " + std::to_string(i + 1));
    watch.Cycle(*kSteps[i].snap);
    EXPECT_EQ(restarts, kSteps[i].restarts_after);
  }
}

}  // namespace
}  // namespace parlevo::tray
