#pragma once

#include <fstream>
#include <iterator>
#include <string>

// The usage summary as the README shows it, which is where it is written down once:
// the fenced block that starts with "Usage of flash810:", with `program` for the name.
// README_PATH comes from the build. Empty when the README has no such block.
inline std::string readmeUsage(const std::string& program) {
  std::ifstream in(README_PATH, std::ios::binary);
  const std::string readme((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string opening = "```\nUsage of flash810:\n";
  const size_t start = readme.find(opening);
  if (start == std::string::npos) return "";
  const size_t body = start + opening.size();
  const size_t end = readme.find("```", body);
  if (end == std::string::npos) return "";
  return "Usage of " + program + ":\n" + readme.substr(body, end - body);
}
