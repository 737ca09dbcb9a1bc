#include "platform/testing/child_process.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <thread>

#include "platform/env.hpp"
#include "platform/host.hpp"

namespace parlevo::platform::testing {
namespace {

std::map<std::string, ChildBody>& Bodies() {
  static std::map<std::string, ChildBody> bodies;
  return bodies;
}

// In a child, runs its body once the test framework is set up, before any test, and ends the
// process with the body's result.
class ChildEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    std::optional<std::string> name = Getenv("PARLEVO_TEST_CHILD");
    if (!name) return;
    auto it = Bodies().find(*name);
    int code = 99;
    if (it == Bodies().end()) std::fprintf(stderr, "no test child body named %s\n", name->c_str());
    else code = it->second(Getenv("PARLEVO_TEST_CHILD_ARG").value_or(""));
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(code);
  }
};

}  // namespace

bool RegisterChildBody(const char* name, ChildBody body) {
  // The environment joins the framework's list the first time a body is registered, which is
  // before main: gtest takes ownership of it.
  if (Bodies().empty()) ::testing::AddGlobalTestEnvironment(new ChildEnvironment);
  Bodies()[name] = body;
  return true;
}

Result<std::unique_ptr<Child>> StartChild(const std::string& name, const std::string& arg) {
  ASSIGN_OR_RETURN(std::string self, ExecutablePath());
  // Only the first test runs: the body ends the process before it.
  return Child::Start({.argv = {self, "--gtest_filter=*"},
                       .env = {"PARLEVO_TEST_CHILD=" + name, "PARLEVO_TEST_CHILD_ARG=" + arg}});
}

ChildRun RunChild(const std::string& name, const std::string& arg) {
  ChildRun run;
  auto child = StartChild(name, arg);
  if (!child) {
    run.output = "start " + name + ": " + child.error().message();
    return run;
  }
  std::string errors;
  std::thread err_reader([&] {
    char buf[4096];
    for (size_t n; (n = (*child)->ReadErrors(buf, sizeof buf)) > 0;) errors.append(buf, n);
  });
  char buf[4096];
  for (size_t n; (n = (*child)->ReadOutput(buf, sizeof buf)) > 0;) run.output.append(buf, n);
  err_reader.join();
  run.output += errors;
  run.exit_code = (*child)->Wait().exit_code;
  return run;
}

}  // namespace parlevo::platform::testing
