// fake-tally: the tests' fake Tally XML server as a program, for the end-to-end tests. Prints
// {"port":N} once it listens and serves until standard input closes.
//   fake-tally [--utf16]
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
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
  // "bill NAME CLOSING" on standard input: a payment against that bill (see SetBillClosing).
  while (std::getline(std::cin, line)) {
    std::istringstream words(line);
    std::string verb, name, closing;
    if (words >> verb >> name >> closing && verb == "bill") {
      std::printf("{\"bill\":\"%s\",\"found\":%s}\n", name.c_str(), tally.SetBillClosing(name, closing) ? "true" : "false");
      std::fflush(stdout);
    }
  }
  return 0;
}
