#include "platform/env.hpp"

#include <cstdlib>

#ifndef _WIN32
#include <pwd.h>
#include <unistd.h>
#endif

namespace parlevo::platform {

std::optional<std::string> Getenv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

bool Setenv(const char* name, const std::optional<std::string>& value) {
#ifdef _WIN32
  // An empty value removes the variable, from the C runtime's copy and from the one children get.
  return ::_putenv_s(name, value ? value->c_str() : "") == 0;
#else
  return (value ? ::setenv(name, value->c_str(), 1) : ::unsetenv(name)) == 0;
#endif
}

bool IsRoot() {
#ifdef _WIN32
  return false;
#else
  return ::geteuid() == 0;
#endif
}

std::string HomeDir() {
  if (auto h = Getenv("HOME"); h && !h->empty()) return *h;
#ifndef _WIN32
  if (const passwd* pw = ::getpwuid(::geteuid()); pw != nullptr && pw->pw_dir != nullptr) return pw->pw_dir;
#endif
  return "/";
}

}  // namespace parlevo::platform
