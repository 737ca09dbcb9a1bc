/*
 * Builds an argument list for StartProcess, with no shell in between, so spaces and quotes in file
 * names need no escaping. The verb and the presence of parameters decide between pkexec, xdg-open
 * and running the file itself.
 */
#include "platform/shell.hpp"

#include "platform/process.hpp"

namespace parlevo::platform {

Status ShellExecute(ShellVerb verb, std::string_view file, const std::vector<std::string>& params) {
  if (file.empty()) return Fail("shell: nothing to open");
  std::vector<std::string> argv;
  if (verb == ShellVerb::kRunAs) {
    argv = {"pkexec", std::string(file)};
    argv.insert(argv.end(), params.begin(), params.end());
  } else if (params.empty()) {
    // xdg-open takes a leading dash as an option of its own.
    if (file.front() == '-') return Fail("shell: refusing to open \"" + std::string(file) + "\"");
    argv = {"xdg-open", std::string(file)};
  } else {
    // With parameters the file is taken as a program, because xdg-open accepts just one file or
    // URL.
    argv = {std::string(file)};
    argv.insert(argv.end(), params.begin(), params.end());
  }
  return StartProcess(argv);
}

Status OpenURL(std::string_view url) { return ShellExecute(ShellVerb::kOpen, url); }

}  // namespace parlevo::platform
