// What a program in the user's desktop session asks of the system: its own path, starting with
// the session (autostart), starting the service with elevation, and opening a web address.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "platform/host.hpp"  // ExecutablePath

namespace parlevo::platform {

// ".exe" on Windows, "" elsewhere: what follows a program's name in its file name.
std::string_view ExecutableSuffix();

// Starting a program with the user's session: on Windows the value `name` under
// HKEY_CURRENT_USER\Software\Microsoft\Windows\CurrentVersion\Run holding the quoted path; on
// POSIX the XDG autostart entry $XDG_CONFIG_HOME/autostart/<name in lower case>.desktop.
bool AutostartEnabled(std::string_view name);
Status EnableAutostart(std::string_view name, std::string_view exe_path);
// A missing entry counts as success.
Status DisableAutostart(std::string_view name);
// Where the POSIX autostart entry lives (exposed for tests); "" on Windows.
std::string AutostartEntryPath(std::string_view name);

// Asks the system to start the named service with elevation (the consent prompt) and returns
// without waiting: `sc.exe start <name>` with the verb "runas" on Windows, `pkexec systemctl
// start <unit>` on POSIX.
Status RequestServiceStart(std::string_view name);

// Opens url in the user's browser, trying the system's ways in turn; find_browser names an
// installed browser for the last resorts (may be empty). On POSIX: xdg-open, then each
// command of $BROWSER.
Status OpenBrowser(std::string_view url, const std::function<std::string()>& find_browser);

}  // namespace parlevo::platform
