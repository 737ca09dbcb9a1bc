// Handing a document or program to the desktop: opening a URL in the user's browser, or running
// a program with administrator rights after the system's consent prompt.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace parlevo::platform {

enum class ShellVerb {
  kOpen,   // "open": the desktop's handler for a URL or document; a program is simply started
  kRunAs,  // "runas": the program with elevation (pkexec on POSIX)
};

// Starts file with params and returns without waiting for it. No shell reads file or params.
Status ShellExecute(ShellVerb verb, std::string_view file, const std::vector<std::string>& params = {});
// ShellExecute(kOpen, url): xdg-open on POSIX.
Status OpenURL(std::string_view url);

}  // namespace parlevo::platform
