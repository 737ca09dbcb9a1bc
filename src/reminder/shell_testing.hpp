#pragma once

#include <cstdio>
#include <string>

namespace parlevo::reminder {

// What a command prints, for tests that read a statement back with poppler's and zbar's tools.
inline std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

}  // namespace parlevo::reminder
