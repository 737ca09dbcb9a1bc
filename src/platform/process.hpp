// Starting other programs without a shell (and, on Windows, without a console window).
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace parlevo::platform {

struct ProcessOptions {
  std::string dir;                     // working folder; empty keeps ours
  std::optional<std::string> input;    // written to standard input, then closed; none: /dev/null
  size_t max_output = 4 << 20;         // per stream; the rest is read and dropped
};

struct ProcessResult {
  int exit_code = -1;  // the program's exit status; -1 when a signal ended it
  int signal = 0;      // the signal that ended it, 0 when it exited
  std::string out;     // standard output
  std::string err;     // standard error
  bool ok() const { return exit_code == 0; }
};

// Runs argv[0] (looked up in PATH when it has no slash) with argv as its arguments, exactly as
// given: no shell ever reads them. Waits for it to end; when ctx ends first the program is killed
// and ctx's error returned. A program that cannot be started fails with ErrNotFound (missing) or
// ErrAccessDenied (not executable).
Result<ProcessResult> RunProcess(const Context& ctx, const std::vector<std::string>& argv,
                                 const ProcessOptions& opts = {});

// Starts argv like RunProcess but does not wait: the program runs on in its own session with
// standard streams on /dev/null, and is reaped when it ends.
Status StartProcess(const std::vector<std::string>& argv);

// This process's ID.
int CurrentProcessID();
// Waits at most `limit` for the process with this ID to end: true once it has ended (or when no
// such process exists).
bool WaitProcessExit(int pid, std::chrono::milliseconds limit);

}  // namespace parlevo::platform
