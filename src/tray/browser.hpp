// Opening the dashboard in the user's browser, and finding an installed browser for when the
// desktop's own ways fail.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace parlevo::tray {

// Opens url with the platform's ways in turn (findInstalledBrowser among the last resorts).
Status openBrowserPlatform(std::string_view url);
// A browser registered under SOFTWARE\Clients\StartMenuInternet (user hive, then machine hive),
// else the first of the usual install folders that exists; "" when none.
std::string findInstalledBrowser();
// The program of a registry command line: the quoted part when it starts with a quote, else the
// first word.
std::string cleanBrowserExePath(std::string_view command);
// True only for an existing file that is not a folder.
bool fileExists(const std::string& path);

}  // namespace parlevo::tray
