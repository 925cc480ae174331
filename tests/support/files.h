#pragma once

// Small file and text helpers for the suites that run programs: whole files in and out,
// and the lines of the simulated chip's report.

#include <cstdint>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

inline std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void writeAll(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

inline std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// The report lines of one kind ("line", "answer", "violation", ...), without the kind.
inline std::vector<std::string> reportLines(const std::string& report, const std::string& kind) {
  std::vector<std::string> out;
  for (const auto& l : lines(report)) {
    if (l.rfind(kind + " ", 0) == 0) out.push_back(l.substr(kind.size() + 1));
  }
  return out;
}

// Where in the client's byte stream each event of the chip's report ends: "?" is one byte,
// every other line has its CR LF, W's data its count ("data-in N").
struct streamMark {
  std::string what;
  uint64_t end;
};
inline std::vector<streamMark> streamOf(const std::string& report) {
  std::vector<streamMark> out;
  uint64_t at = 0;
  for (const std::string& l : lines(report)) {
    if (l.rfind("line ", 0) == 0) {
      const std::string text = l.substr(5);
      at += text == "?" ? 1 : text.size() + 2;
      out.push_back({text, at});
    } else if (l.rfind("data-in ", 0) == 0) {
      at += std::stoull(l.substr(8));
      out.push_back({l, at});
    }
  }
  return out;
}
