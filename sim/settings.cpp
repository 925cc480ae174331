#include "sim/settings.h"

#include <termios.h>

#include <cerrno>
#include <cstring>

#include "sim/baud.h"

namespace {

int dataBits(tcflag_t cflag) {
  switch (cflag & CSIZE) {
  case CS5: return 5;
  case CS6: return 6;
  case CS7: return 7;
  default: return 8;
  }
}

std::string parity(tcflag_t cflag) {
  if ((cflag & PARENB) == 0) return "none";
  const bool odd = (cflag & PARODD) != 0;
  if ((cflag & CMSPAR) != 0) return odd ? "mark" : "space";
  return odd ? "odd" : "even";
}

std::string flag(const char* name, bool on) {
  return std::string(" ") + name + "=" + (on ? "1" : "0");
}

}  // namespace

bool readLineSettings(int masterFd, lineSettings& s, std::string& err) {
  termios tio{};
  if (::tcgetattr(masterFd, &tio) != 0) {
    err = std::string("read the line settings: ") + std::strerror(errno);
    return false;
  }
  s.baud = clientBaud(masterFd);
  s.dataBits = dataBits(tio.c_cflag);
  s.parity = parity(tio.c_cflag);
  s.stopBits = (tio.c_cflag & CSTOPB) != 0 ? 2 : 1;
  s.crtscts = (tio.c_cflag & CRTSCTS) != 0;
  s.ixon = (tio.c_iflag & IXON) != 0;
  s.ixoff = (tio.c_iflag & IXOFF) != 0;
  s.ixany = (tio.c_iflag & IXANY) != 0;
  s.icanon = (tio.c_lflag & ICANON) != 0;
  s.echo = (tio.c_lflag & ECHO) != 0;
  s.isig = (tio.c_lflag & ISIG) != 0;
  s.opost = (tio.c_oflag & OPOST) != 0;
  s.icrnl = (tio.c_iflag & ICRNL) != 0;
  s.inlcr = (tio.c_iflag & INLCR) != 0;
  s.igncr = (tio.c_iflag & IGNCR) != 0;
  s.istrip = (tio.c_iflag & ISTRIP) != 0;
  return true;
}

std::string settingsText(const lineSettings& s) {
  return "baud=" + std::to_string(s.baud) + " databits=" + std::to_string(s.dataBits) +
         " parity=" + s.parity + " stopbits=" + std::to_string(s.stopBits) +
         flag("crtscts", s.crtscts) + flag("ixon", s.ixon) + flag("ixoff", s.ixoff) +
         flag("ixany", s.ixany) + flag("icanon", s.icanon) + flag("echo", s.echo) +
         flag("isig", s.isig) + flag("opost", s.opost) + flag("icrnl", s.icrnl) +
         flag("inlcr", s.inlcr) + flag("igncr", s.igncr) + flag("istrip", s.istrip);
}

std::vector<std::string> settingsWarnings(const lineSettings& s) {
  std::vector<std::string> w;
  if (s.baud <= 0) w.push_back("the client's baud rate is unknown or 0: no rate to sync to");
  if (s.dataBits != 8 || s.parity != "none" || s.stopBits != 1) {
    w.push_back("frame is " + std::to_string(s.dataBits) + " data bits, parity " + s.parity + ", " +
                std::to_string(s.stopBits) + " stop bits; the chip speaks 8N1");
  }
  const struct {
    bool on;
    const char* text;
  } checks[] = {
      {s.crtscts, "CRTSCTS is on: the client waits on CTS, which the chip never drives"},
      {s.ixon, "IXON is on: XON/XOFF bytes in the chip's data stop the client's output"},
      {s.ixoff, "IXOFF is on: the client may send XON/XOFF bytes the chip reads as data"},
      {s.ixany, "IXANY is on: any byte from the chip restarts stopped output"},
      {s.icanon, "ICANON is on: input is edited and handed over only in whole lines"},
      {s.echo, "ECHO is on: the client's port sends the chip's bytes back to the chip"},
      {s.isig, "ISIG is on: control bytes in the chip's data raise signals"},
      {s.opost, "OPOST is on: bytes to the chip may be translated"},
      {s.icrnl, "ICRNL is on: the chip's CR reaches the client as LF"},
      {s.inlcr, "INLCR is on: the chip's LF reaches the client as CR"},
      {s.igncr, "IGNCR is on: the chip's CR never reaches the client"},
      {s.istrip, "ISTRIP is on: bit 7 of the chip's data is cleared"},
  };
  for (const auto& c : checks) {
    if (c.on) w.emplace_back(c.text);
  }
  return w;
}
