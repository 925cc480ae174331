// The serial ports a user could mean, for the line that says the one given is not there.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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

// A tty whose sys entry shows a UART: a type other than 0, PORT_UNKNOWN.
bool hasUart(const fs::path& sysTty) {
  std::ifstream in(sysTty / "type");
  long type = 0;
  return static_cast<bool>(in >> type) && type != 0;
}

// Where a link in /dev points, named as it is opened ("/dev/ttyUSB0"); the link's own
// name (under `shownDir`) when it is no link.
std::string linkTarget(const fs::path& link, const fs::path& shownDir) {
  const fs::path shown = shownDir / link.filename();
  std::error_code ec;
  const fs::path target = fs::read_symlink(link, ec);
  if (ec) return shown.string();
  return target.is_absolute() ? target.string() : (shownDir / target).lexically_normal().string();
}

}  // namespace

// Which /dev names are serial ports a user could mean:
// - ttyUSB*, ttyACM* (Linux) and cuaU* (FreeBSD's call-out side; not its .init and .lock
//   settings devices): USB adapters, made when one is plugged in;
// - whatever udev names under serial/by-id, as the device behind the link;
// - ttyAMA*: the ARM PL011 UARTs of a Raspberry Pi and similar boards, made only for the
//   UARTs the board has;
// - serial0 and serial1, the links a Raspberry Pi gives its two UARTs, by their own names
//   (its documentation uses them), and the device behind them not a second time;
// - ttyS* only where the kernel shows a UART behind it: the 8250 driver makes its full
//   count of nodes (often 32) whether a chip answers or not, and gives each one that
//   found none the type 0 (unknown) in sys/class/tty/ttyS*/type. No sys tree, no ttyS*.
std::vector<std::string> serialPortsHere(const std::string& root) {
  const fs::path top(root.empty() ? "/" : root);
  const fs::path dev = top / "dev";
  std::vector<std::string> found;
#ifdef __APPLE__
  for (const std::string& name : namesIn(dev)) {
    if (startsWith(name, "cu.")) found.push_back("/dev/" + name);
  }
#else
  std::vector<std::string> behindLinks;
  for (const std::string& name : namesIn(dev)) {
    const bool usb = startsWith(name, "ttyUSB") || startsWith(name, "ttyACM") ||
                     (startsWith(name, "cuaU") && name.find('.') == std::string::npos);
    if (usb || startsWith(name, "ttyAMA") ||
        (startsWith(name, "ttyS") && hasUart(top / "sys/class/tty" / name))) {
      found.push_back("/dev/" + name);
    } else if (name == "serial0" || name == "serial1") {
      found.push_back("/dev/" + name);
      const std::string behind = linkTarget(dev / name, "/dev");
      if (behind != found.back()) behindLinks.push_back(behind);
    }
  }
  // udev names every USB serial device here, whatever its driver calls it.
  const fs::path byId = dev / "serial" / "by-id";
  for (const std::string& name : namesIn(byId)) {
    found.push_back(linkTarget(byId / name, "/dev/serial/by-id"));
  }
  const auto behindALink = [&](const std::string& p) {
    return std::find(behindLinks.begin(), behindLinks.end(), p) != behindLinks.end();
  };
  found.erase(std::remove_if(found.begin(), found.end(), behindALink), found.end());
#endif
  std::sort(found.begin(), found.end(), portOrder);
  found.erase(std::unique(found.begin(), found.end()), found.end());
  return found;
}
