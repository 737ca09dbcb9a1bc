/*
 * Finds a browser executable from registered launch commands first, then from fixed install paths
 * under environment folders. Both routes end in the same regular-file check, so a registration
 * whose program is gone is passed over instead of returned. Nothing is kept between calls: each
 * search reads the registry and the disk afresh.
 */
#include "tray/browser.hpp"

#include <cstdlib>
#include <filesystem>

#include "base/strings.hpp"
#include "platform/desktop.hpp"
#include "platform/registry.hpp"

namespace parlevo::tray {

Status openBrowserPlatform(std::string_view url) { return platform::OpenBrowser(url, findInstalledBrowser); }

// A quoted command such as "C:\A B\x.exe" --flag gives C:\A B\x.exe, spaces kept. A blank command
// gives "", which fileExists turns down.
std::string cleanBrowserExePath(std::string_view command) {
  std::string_view s = TrimASCIISpace(command);
  if (s.starts_with('"')) {
    if (size_t close = s.find('"', 1); close != std::string_view::npos) return std::string(s.substr(1, close - 1));
  }
  const size_t space = s.find_first_of(" \t\r\n\v\f");
  return std::string(space == std::string_view::npos ? s : s.substr(0, space));
}

// The error_code overload turns a failed lookup into false instead of an exception.
bool fileExists(const std::string& path) {
  std::error_code ec;
  return !path.empty() && std::filesystem::is_regular_file(path, ec);
}

namespace {

constexpr std::string_view kClients = "SOFTWARE\\Clients\\StartMenuInternet";

// getenv returns null for an unset variable, and a std::string must not be built from null.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// Takes the first subkey that leads to an existing program. One that cannot be opened or read is
// skipped, so a broken entry does not hide the next.
std::string RegisteredBrowser(platform::Hive hive) {
  auto key = platform::RegistryKey::Open(hive, kClients, platform::Access::kRead);
  if (!key) return "";
  auto names = key->SubKeyNames();
  if (!names) return "";
  for (const std::string& name : *names) {
    auto cmd_key = platform::RegistryKey::Open(hive, std::string(kClients) + "\\" + name + "\\shell\\open\\command",
                                               platform::Access::kRead);
    if (!cmd_key) continue;
    auto cmd = cmd_key->GetString("");
    if (!cmd || cmd->empty()) continue;
    if (std::string exe = cleanBrowserExePath(*cmd); fileExists(exe)) return exe;
  }
  return "";
}

}  // namespace

std::string findInstalledBrowser() {
  for (platform::Hive hive : {platform::Hive::kCurrentUser, platform::Hive::kLocalMachine})
    if (std::string exe = RegisteredBrowser(hive); !exe.empty()) return exe;
  const std::string pf = Env("ProgramFiles"), pf86 = Env("ProgramFiles(x86)"), local = Env("LocalAppData");
  // The array order is the order of preference, since the first existing file is returned.
  const std::string candidates[] = {
      pf86 + "\\Microsoft\\Edge\\Application\\msedge.exe",
      pf + "\\Microsoft\\Edge\\Application\\msedge.exe",
      pf + "\\Google\\Chrome\\Application\\chrome.exe",
      pf86 + "\\Google\\Chrome\\Application\\chrome.exe",
      local + "\\Google\\Chrome\\Application\\chrome.exe",
      pf + "\\Mozilla Firefox\\firefox.exe",
      pf86 + "\\Mozilla Firefox\\firefox.exe",
      pf + "\\BraveSoftware\\Brave-Browser\\Application\\brave.exe",
      pf86 + "\\BraveSoftware\\Brave-Browser\\Application\\brave.exe",
      local + "\\BraveSoftware\\Brave-Browser\\Application\\brave.exe",
      local + "\\Programs\\Opera\\launcher.exe",
      pf + "\\Opera\\launcher.exe",
      local + "\\Programs\\Opera GX\\launcher.exe",
      local + "\\Vivaldi\\Application\\vivaldi.exe",
      pf + "\\Vivaldi\\Application\\vivaldi.exe",
  };
  for (const std::string& c : candidates)
    if (fileExists(c)) return c;
  return "";
}

}  // namespace parlevo::tray
