#include "link/latency.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace {

constexpr int mostLatencyMs = 255;  // the FTDI timer's range

}  // namespace

std::optional<int> adapterLatencyMs(const std::string& port, const std::string& root) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // A udev name (/dev/serial/by-id/...) leads to the device the kernel names.
  const fs::path dev = fs::canonical(fs::path(root + port), ec);
  if (ec) return std::nullopt;
  std::ifstream in(root + "/sys/class/tty/" + dev.filename().string() + "/device/latency_timer");
  int ms = -1;
  if (!(in >> ms) || ms < 0 || ms > mostLatencyMs) return std::nullopt;
  return ms;
}
