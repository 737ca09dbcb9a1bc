// Autostart through the user's Run key, elevation through ShellExecute, and the browser through
// the shell with the fallbacks that locked-down PCs still allow.
#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
// Our ShellExecute, not the Win32 macro of the same name.
#undef ShellExecute

#include "platform/desktop.hpp"
#include "platform/process.hpp"
#include "platform/registry.hpp"
#include "platform/shell.hpp"
#include "platform/win32/wide.hpp"

namespace parlevo::platform {
namespace {

// The key lies in the current user's hive, so changing it needs no elevation.
constexpr std::string_view kRunKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";

}  // namespace

std::string_view ExecutableSuffix() { return ".exe"; }

std::string AutostartEntryPath(std::string_view) { return ""; }

// A missing key, a value that cannot be read and an empty value all count as off.
bool AutostartEnabled(std::string_view name) {
  auto key = RegistryKey::Open(Hive::kCurrentUser, kRunKey, Access::kRead);
  if (!key) return false;
  auto v = key->GetString(name);
  return v && !v->empty();
}

Status EnableAutostart(std::string_view name, std::string_view exe_path) {
  ASSIGN_OR_RETURN(RegistryKey key, RegistryKey::Create(Hive::kCurrentUser, kRunKey, Access::kReadWrite));
  // The quotes keep a path with spaces in one piece: C:\My Apps\a.exe is stored as "C:\My
  // Apps\a.exe", so the command is not cut at the first space.
  return key.SetString(name, "\"" + std::string(exe_path) + "\"");
}

Status DisableAutostart(std::string_view name) {
  auto key = RegistryKey::Open(Hive::kCurrentUser, kRunKey, Access::kReadWrite);
  // Without the key there is no entry to remove, so disabling twice succeeds; other errors reach
  // the caller.
  if (!key) return Is(key.error(), ErrNotFound) ? Ok() : Fail(key.error());
  Status st = key->DeleteValue(name);
  if (!st && Is(st.error(), ErrNotFound)) return Ok();
  return st;
}

Status RequestServiceStart(std::string_view name) {
  return ShellExecute(ShellVerb::kRunAs, "sc.exe", {"start", std::string(name)});
}

// Tries one launch method after another and stops at the first that starts. StartProcess does not
// wait for the program, so Ok means that a launcher was started, not that a page was shown.
Status OpenBrowser(std::string_view url, const std::function<std::string()>& find_browser) {
  const std::string u(url);
  if (ShellExecute(ShellVerb::kOpen, u)) return Ok();
  if (StartProcess({"cmd.exe", "/c", "start", "", u})) return Ok();
  if (StartProcess({"powershell.exe", "-NoProfile", "-NonInteractive", "-WindowStyle", "Hidden", "-Command",
                    "Start-Process \"" + u + "\""}))
    return Ok();
  // The callback may be empty, and the search runs only after the earlier methods have failed.
  if (find_browser) {
    if (std::string exe = find_browser(); !exe.empty() && StartProcess({exe, u})) return Ok();
  }
  if (StartProcess({"rundll32.exe", "url.dll,FileProtocolHandler", u})) return Ok();
  return Fail("failed to open browser using any Windows launch method");
}

}  // namespace parlevo::platform
#endif  // _WIN32
