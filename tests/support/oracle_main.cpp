// flash810-oracle: the expected log and flash for the shell-driven tests (Windows under
// Wine, the demo), from the same definitions the C++ suites use.
//   flash810-oracle log PATH IMAGE VERIFY FALLBACK  (PATH as the tool is given it, IMAGE the
//                                                   file here; VERIFY, FALLBACK: 0 or 1)
//   flash810-oracle flash IMAGE [FLASHSIZE]         (the expected flash on stdout)
//   flash810-oracle untimed <LOG                    (the log as "log" writes it: without the
//                                                   timestamps and the run's duration)
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>

#include "support/oracle.h"

namespace {

int usage() {
  std::fputs(
      "usage: flash810-oracle log PATH IMAGE VERIFY FALLBACK | flash IMAGE [FLASHSIZE] | "
      "untimed\n",
      stderr);
  return 2;
}

std::optional<std::string> load(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::perror(path);
    return std::nullopt;
  }
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "log" && argc == 6) {
    const auto image = load(argv[3]);
    if (!image) return 1;
    for (const auto& l : expectedLog(argv[2], *image, argv[4][0] == '1', argv[5][0] == '1')) {
      std::cout << l << '\n';
    }
    return 0;
  }
  if (mode == "flash" && (argc == 3 || argc == 4)) {
    const auto image = load(argv[2]);
    if (!image) return 1;
    const size_t flashSize = argc == 4 ? std::strtoull(argv[3], nullptr, 10) : 4096;
    std::cout << expectedFlash(*image, flashSize);
    return std::cout ? 0 : 1;
  }
  if (mode == "untimed" && argc == 2) {
    for (std::string l; std::getline(std::cin, l);) {
      std::cout << withoutDuration(l.size() >= 20 ? l.substr(20) : l) << '\n';
    }
    return 0;
  }
  return usage();
}
