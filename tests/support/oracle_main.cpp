// flash810-oracle: the expected log and flash for the shell-driven tests (Windows under
// Wine, the demo), from the same definitions the C++ suites use.
//   flash810-oracle log PATH SIZE VERIFY FALLBACK   (VERIFY, FALLBACK: 0 or 1)
//   flash810-oracle flash IMAGE [FLASHSIZE]         (the expected flash on stdout)
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "support/oracle.h"

namespace {

int usage() {
  std::fputs("usage: flash810-oracle log PATH SIZE VERIFY FALLBACK | flash IMAGE [FLASHSIZE]\n",
             stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "log" && argc == 6) {
    const auto size = std::strtoull(argv[3], nullptr, 10);
    for (const auto& l : expectedLog(argv[2], size, argv[4][0] == '1', argv[5][0] == '1')) {
      std::cout << l << '\n';
    }
    return 0;
  }
  if (mode == "flash" && (argc == 3 || argc == 4)) {
    std::ifstream in(argv[2], std::ios::binary);
    if (!in) {
      std::perror(argv[2]);
      return 1;
    }
    const std::string image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t flashSize = argc == 4 ? std::strtoull(argv[3], nullptr, 10) : 4096;
    std::cout << expectedFlash(image, flashSize);
    return std::cout ? 0 : 1;
  }
  return usage();
}
