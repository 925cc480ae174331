// The serial ports a user could mean, for the line that says the one given is not there.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "link/serial.h"

namespace fs = std::filesystem;

namespace {

// The names in a folder; none when it is missing or unreadable.
std::vector<std::string> namesIn(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    out.push_back(it->path().filename().string());
  }
  return out;
}

bool startsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// ttyUSB2 before ttyUSB10: the trailing number compares as a number.
bool portOrder(const std::string& a, const std::string& b) {
  const auto split = [](const std::string& s) {
    size_t i = s.size();
    while (i > 0 && std::isdigit(static_cast<unsigned char>(s[i - 1]))) --i;
    return std::make_pair(s.substr(0, i), i < s.size() ? std::strtoull(&s[i], nullptr, 10) : 0);
  };
  const auto pa = split(a);
  const auto pb = split(b);
  return pa != pb ? pa < pb : a < b;
}

}  // namespace

std::vector<std::string> serialPortsHere(const std::string& root) {
  const fs::path dev = fs::path(root.empty() ? "/" : root) / "dev";
  std::vector<std::string> found;
#ifdef __APPLE__
  for (const std::string& name : namesIn(dev)) {
    if (startsWith(name, "cu.")) found.push_back("/dev/" + name);
  }
#else
  // USB adapters; the dozens of legacy /dev/ttyS* that every PC has would hide them.
  for (const std::string& name : namesIn(dev)) {
    if (startsWith(name, "ttyUSB") || startsWith(name, "ttyACM")) found.push_back("/dev/" + name);
  }
  // udev names every USB serial device here, whatever its driver calls it.
  const fs::path byId = dev / "serial" / "by-id";
  for (const std::string& name : namesIn(byId)) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(byId / name, ec);
    if (ec) {
      found.push_back("/dev/serial/by-id/" + name);
    } else {
      found.push_back(target.is_absolute()
                          ? target.string()
                          : (fs::path("/dev/serial/by-id") / target).lexically_normal().string());
    }
  }
#endif
  std::sort(found.begin(), found.end(), portOrder);
  found.erase(std::unique(found.begin(), found.end()), found.end());
  return found;
}
