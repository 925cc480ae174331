/*
 * Reads a pty's termios settings through its master into a plain struct, then turns that struct
 * into one line of text or a list of warnings. Reading walks a table of termios fields and masks,
 * and the warnings take their sentences from the same table. A flag's index must therefore mean
 * the same setting here and in lineFlagNames. The text and the warnings work from the struct
 * alone, so they describe the moment it was read.
 */
#include "sim/settings.h"

#include <termios.h>

#include <cerrno>
#include <cstring>
#include <iterator>

#include "base/baud.h"
#include "base/syserror.h"

namespace {

// Where each flag lives in termios, and why it hurts a binary dialogue when on. In the
// order of lineFlagNames.
struct lineFlag {
  // A pointer to member, so one loop can test bits in the input, output, control and local flag
  // words alike.
  tcflag_t termios::*field;
  tcflag_t mask;
  const char* warning;
};

const lineFlag lineFlags[] = {
    {&termios::c_cflag, CRTSCTS,
     "CRTSCTS is on: the client waits on CTS, which the chip never drives"},
    {&termios::c_iflag, IXON,
     "IXON is on: XON/XOFF bytes in the chip's data stop the client's output"},
    {&termios::c_iflag, IXOFF,
     "IXOFF is on: the client may send XON/XOFF bytes the chip reads as data"},
    {&termios::c_iflag, IXANY, "IXANY is on: any byte from the chip restarts stopped output"},
    {&termios::c_lflag, ICANON,
     "ICANON is on: input is edited and handed over only in whole lines"},
    {&termios::c_lflag, ECHO,
     "ECHO is on: the client's port sends the chip's bytes back to the chip"},
    {&termios::c_lflag, ISIG, "ISIG is on: control bytes in the chip's data raise signals"},
    {&termios::c_oflag, OPOST, "OPOST is on: bytes to the chip may be translated"},
    {&termios::c_iflag, ICRNL, "ICRNL is on: the chip's CR reaches the client as LF"},
    {&termios::c_iflag, INLCR, "INLCR is on: the chip's LF reaches the client as CR"},
    {&termios::c_iflag, IGNCR, "IGNCR is on: the chip's CR never reaches the client"},
    {&termios::c_iflag, ISTRIP, "ISTRIP is on: bit 7 of the chip's data is cleared"},
};
// Catches a missing or extra row only: two swapped rows still compile, and put names and warnings
// on the wrong flags.
static_assert(std::size(lineFlags) == lineFlagNames.size());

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
  // CMSPAR makes the parity bit constant, and PARODD then picks its value: 1 for mark, 0 for
  // space.
  if ((cflag & CMSPAR) != 0) return odd ? "mark" : "space";
  return odd ? "odd" : "even";
}

}  // namespace

bool readLineSettings(int masterFd, lineSettings& s, std::string& err) {
  termios tio{};
  // s is written only after this call succeeds, so a failure leaves the caller's values as they
  // were.
  if (::tcgetattr(masterFd, &tio) != 0) {
    err = sysError("read the line settings");
    return false;
  }
  s.baud = ttyBaud(masterFd);
  s.dataBits = dataBits(tio.c_cflag);
  s.parity = parity(tio.c_cflag);
  s.stopBits = (tio.c_cflag & CSTOPB) != 0 ? 2 : 1;
  for (size_t i = 0; i < s.flags.size(); ++i) {
    s.flags[i] = (tio.*lineFlags[i].field & lineFlags[i].mask) != 0;
  }
  return true;
}

std::string settingsText(const lineSettings& s) {
  std::string text = "baud=" + std::to_string(s.baud) + " databits=" + std::to_string(s.dataBits) +
                     " parity=" + s.parity + " stopbits=" + std::to_string(s.stopBits);
  for (size_t i = 0; i < s.flags.size(); ++i) {
    text += std::string(" ") + lineFlagNames[i] + "=" + (s.flags[i] ? "1" : "0");
  }
  return text;
}

std::vector<std::string> settingsWarnings(const lineSettings& s) {
  std::vector<std::string> w;
  if (s.baud <= 0) w.push_back("the client's baud rate is unknown or 0: no rate to sync to");
  // One warning covers the whole frame: 7 data bits with even parity gives a single sentence, not
  // two.
  if (s.dataBits != 8 || s.parity != "none" || s.stopBits != 1) {
    w.push_back("frame is " + std::to_string(s.dataBits) + " data bits, parity " + s.parity + ", " +
                std::to_string(s.stopBits) + " stop bits; the chip speaks 8N1");
  }
  for (size_t i = 0; i < s.flags.size(); ++i) {
    if (s.flags[i]) w.emplace_back(lineFlags[i].warning);
  }
  return w;
}
