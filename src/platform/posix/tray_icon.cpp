#include "platform/tray_icon.hpp"

namespace parlevo::platform {

// Desktops on Linux differ in whether and how they show status icons; the tray's work (dashboard,
// watchdog, browser) does not depend on one, so it runs headless here.
std::unique_ptr<TrayIcon> NewTrayIcon(std::string_view) { return std::make_unique<HeadlessTray>(); }

}  // namespace parlevo::platform
