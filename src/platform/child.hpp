// A helper program that runs beside us and talks over its standard streams: the service's
// WhatsApp bridge. The program gets no console window and, on Windows, dies with us (a job
// object), so a crashed service never leaves a bridge holding the session.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace parlevo::platform {

struct ChildOptions {
  std::vector<std::string> argv;  // argv[0] is the program's full path; no shell reads any of it
  std::vector<std::string> env;   // "NAME=value" entries added to (or replacing) ours
};

struct ChildExit {
  int exit_code = -1;  // -1 when a signal ended it
  int signal = 0;
};

// THREAD-SAFETY: Write/CloseInput may run on one thread while ReadOutput, ReadErrors and Wait
// each run on threads of their own; Terminate and Kill from any thread.
class Child {
 public:
  // Starts the program; fails with the reason when it cannot be started at all.
  static Result<std::unique_ptr<Child>> Start(const ChildOptions& opts);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  int pid() const;
  // Writes all of data to the program's input; false once the input is closed or broken.
  bool Write(std::string_view data);
  // Ends the program's input. While a Write is blocked on another thread (the program has
  // stopped reading) it closes nothing and returns false: end the program, then call it again.
  bool CloseInput();
  // Reads the next bytes of the program's output (or error stream): the count, 0 at its end.
  size_t ReadOutput(char* buf, size_t size);
  size_t ReadErrors(char* buf, size_t size);
  // Waits for the program to end and returns how it ended. Safe to call more than once.
  ChildExit Wait();
  bool Exited() const;
  // Waits at most `limit` for the program itself to end, without reaping it and whatever holds
  // its output open: true once it has ended.
  bool WaitFor(std::chrono::milliseconds limit);
  // Makes reads of the output and error streams that are blocked now, or start later, return 0
  // (their end), for a program that has ended while something else still holds those streams.
  void AbandonOutput();
  // Asks the program to end (POSIX: SIGTERM; Windows has no such request, so this ends it as
  // Kill does). Does nothing once it has ended.
  void Terminate();
  void Kill();

  struct Impl;

 private:
  explicit Child(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace parlevo::platform
