// fake-tally: the tests' fake Tally XML server as a program, for the end-to-end tests. Prints
// {"port":N} once it listens and serves until standard input closes.
//   fake-tally [--utf16]
#include <cstdio>
#include <iostream>
#include <string_view>

#include "tally/testing/fake_tally.hpp"

int main(int argc, char** argv) {
  parlevo::tally::testing::FakeTally tally;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--utf16") tally.SetUTF16(true);
  }
  std::printf("{\"port\":%d}\n", tally.port());
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
