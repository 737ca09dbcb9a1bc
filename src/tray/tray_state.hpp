// The tray icon's states: which one a status snapshot means, and the colour, tooltip and menu
// text of each.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tray/snapshot.hpp"

namespace parlevo::tray {

enum class TrayState { kStarting, kServiceDown, kAwaitingQR, kConnecting, kConnected, kLoggedOut };

struct TrayLook {
  uint8_t r, g, b;
  std::string_view tooltip;  // after "Parlevox · "
  std::string_view menu;     // after "Status: "
};

inline constexpr std::string_view kTooltipPrefix = "Parlevox \u00b7 ";
inline constexpr std::string_view kMenuPrefix = "Status: ";

const TrayLook& LookOf(TrayState s);
// Service down when the snapshot is not reachable; else by its WhatsApp state.
TrayState StateOf(const serviceSnapshot& s);

// An ICO file holding one 16x16 PNG filled with (r, g, b, a).
std::string iconBytes(uint8_t r, uint8_t g, uint8_t b, uint8_t a);
std::string iconForState(TrayState s);

}  // namespace parlevo::tray
