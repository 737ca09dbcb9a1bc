/*
 * Ties the program into a Linux desktop: a login autostart entry, a service start and the user's
 * browser. The autostart functions share no state but the entry's path, which is worked out afresh
 * from the name and the environment on each call, so they agree as long as both stay the same.
 * Whether autostart is on is read from the file itself. Status values carry failures back to the
 * caller.
 */
#include "platform/desktop.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/file.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"
#include "platform/service_control.hpp"
#include "platform/shell.hpp"

namespace parlevo::platform {
namespace fs = std::filesystem;

std::string_view ExecutableSuffix() { return ""; }

// ASCII capitals in the name are lowered, so "Parlevox" gives ".../autostart/parlevox.desktop". An
// unset, empty or relative XDG_CONFIG_HOME falls back to ~/.config.
std::string AutostartEntryPath(std::string_view name) {
  std::string file;
  for (char c : name) file.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  std::string base;
  if (auto x = Getenv("XDG_CONFIG_HOME"); x && !x->empty() && x->front() == '/') {
    base = *x;
  } else {
    base = HomeDir() + "/.config";
  }
  return base + "/autostart/" + file + ".desktop";
}

bool AutostartEnabled(std::string_view name) {
  std::error_code ec;
  // On failure file_size returns the largest value, which passes the > 0 test, so ec must be
  // looked at as well. An empty file counts as disabled.
  return fs::file_size(AutostartEntryPath(name), ec) > 0 && !ec;
}

namespace {

// The Exec key's quoting: the path in double quotes with ", `, $ and \ escaped.
std::string DesktopExec(std::string_view path) {
  // A path a$b comes out as "a\\$b": reading the entry's string turns the two backslashes into
  // one, which then escapes the $ inside the quotes.
  std::string out = "\"";
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += "\\\\";
    out.push_back(c);
  }
  return out + "\"";
}

}  // namespace

Status EnableAutostart(std::string_view name, std::string_view exe_path) {
  const std::string entry = AutostartEntryPath(name);
  std::error_code ec;
  // A new account may have no autostart folder yet, and the write below needs one.
  fs::create_directories(fs::path(entry).parent_path(), ec);
  if (ec) return Fail("autostart: " + ec.message());
  std::string text = "[Desktop Entry]\nType=Application\nName=" + std::string(name) +
                     "\nComment=Shows the WhatsApp sending service's state and serves its dashboard\n"
                     "Exec=" + DesktopExec(exe_path) + "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
  return WriteFileAtomic(entry, text);
}

Status DisableAutostart(std::string_view name) {
  std::error_code ec;
  // Removing a file that is not there sets no error, so disabling twice succeeds.
  fs::remove(AutostartEntryPath(name), ec);
  if (ec) return Fail("autostart: " + ec.message());
  return Ok();
}

Status RequestServiceStart(std::string_view name) {
  return ShellExecute(ShellVerb::kRunAs, "systemctl", {"start", SystemdUnitName(name)});
}

Status OpenBrowser(std::string_view url, const std::function<std::string()>&) {
  Status first = OpenURL(url);
  if (first) return first;
  // $BROWSER is a colon-separated list of commands; "%s" in one stands for the address.
  if (auto list = Getenv("BROWSER"); list && !list->empty()) {
    // The <= lets the scan end on an empty last piece: "a:" yields "a", then "", which is skipped.
    for (size_t start = 0; start <= list->size();) {
      size_t end = list->find(':', start);
      if (end == std::string::npos) end = list->size();
      std::string cmd = list->substr(start, end - start);
      start = end + 1;
      if (cmd.empty()) continue;
      // Words split at spaces; "%s" in a word stands for the address, else it goes last.
      std::vector<std::string> argv;
      bool placed = false;
      for (size_t w = 0; w < cmd.size();) {
        size_t e = cmd.find(' ', w);
        if (e == std::string::npos) e = cmd.size();
        std::string word = cmd.substr(w, e - w);
        w = e + 1;
        if (word.empty()) continue;
        if (size_t at = word.find("%s"); at != std::string::npos) {
          word.replace(at, 2, url);
          placed = true;
        }
        argv.push_back(std::move(word));
      }
      if (argv.empty()) continue;
      // "firefox -new-tab" has no %s, so the address becomes its third argument.
      if (!placed) argv.emplace_back(url);
      // Success means the command was started; one that cannot start gives way to the next in the
      // list.
      if (StartProcess(argv)) return Ok();
    }
  }
  return Fail("failed to open browser: " + first.error().message());
}

}  // namespace parlevo::platform
