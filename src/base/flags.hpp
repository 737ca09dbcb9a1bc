// A command-line option parser that behaves like Go's: -flag and --flag, -flag=value and
// -flag value, booleans as -flag or -flag=false, parsing stops at the first non-option or "--".
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace parlevo {

inline constexpr Sentinel kErrHelp{"flag: help requested"};
inline constexpr Sentinel kErrBadFlag{"flag: bad flag"};

// THREAD-SAFETY: single-threaded use during start-up.
class FlagSet {
 public:
  explicit FlagSet(std::string program);
  ~FlagSet();

  // The returned pointers stay valid for the FlagSet's lifetime.
  bool* Bool(std::string name, bool def, std::string usage);
  std::string* String(std::string name, std::string def, std::string usage);
  int64_t* Int(std::string name, int64_t def, std::string usage);

  // On an unknown or malformed option the error carries kErrBadFlag and the usage has been written
  // to stderr; -h/-help gives kErrHelp after writing the usage. Callers exit 2 (or 0 for help).
  Status Parse(const std::vector<std::string>& args);
  Status Parse(int argc, char** argv);  // skips argv[0]

  const std::vector<std::string>& Args() const { return rest_; }
  std::string Usage() const;
  // Overrides the first usage line ("Usage of <program>:").
  void SetUsageHeader(std::string header) { header_ = std::move(header); }

 private:
  struct Flag;
  Flag* Find(std::string_view name);
  std::string program_;
  std::string header_;
  std::vector<std::unique_ptr<Flag>> flags_;
  std::vector<std::string> rest_;
};

// Parses argv with fs; on failure exits the process (2 for a bad flag, 0 for help).
void ParseOrExit(FlagSet& fs, int argc, char** argv);

}  // namespace parlevo
