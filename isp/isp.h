#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/strfmt.h"
#include "link/target.h"

// Sends the command line and waits for its status line, skipping lines that are not a
// number (echoes, noise). Any status other than 0 ends the run naming the command and
// the code.
PRINTF_FORMAT(2, 3)
void cmd(target& t, const char* format, ...);

// The handshake: "?", Synchronized, the clock line, then echo off. A chip that does not
// answer "?" as soon as a boot ROM in auto-baud would is asked with "J" twice. A boot ROM
// between commands (left so by an earlier run, however that run stopped: a command line
// unended, a W short of data) answers the second "J" with 0 and its part id, any id, and
// the handshake is skipped; one that shows it waits for "?" again is given the handshake
// anew, once. Anything else ends the run before anything is written, with the remedy for
// what came.
// What sync learnt: whether the chip's echo is on now, and the part id when the chip
// proved itself with "J" (0 after a fresh handshake, which does not ask for it).
struct syncResult {
  bool echo = false;
  uint32_t partId = 0;
};
// What the caller knows of the chip before the handshake.
enum class chipStart {
  unknown,    // fresh, or left synchronised by an earlier run: silence is asked with "J"
  justReset,  // reset into ISP mode through the adapter's lines just now: it waits for "?",
              // and is given the whole answer time with no "J"
};
// With echoOff false the handshake leaves the echo as it finds it: on after a fresh
// handshake, as the earlier run left it on a chip still synchronised.
syncResult sync(target& t, bool echoOff = true, chipStart start = chipStart::unknown);
// Stages one 64-byte block in the chip's RAM at 0x10000300: the first min(64, size)
// bytes, padded with zeros.
void toRam(target& t, const uint8_t* data, size_t size);
// Ends the run when a status line comes after the last command had its answer: the
// answers had slipped by one, so an earlier refusal may have passed for a success.
void expectQuiet(target& t);
// What flashWrite did: the 64-byte blocks copied and the sectors erased (0 up to
// sectors - 1), for the run's closing line.
struct flashed {
  size_t blocks = 0;
  size_t sectors = 0;
};

// Handshake, unlock, then every 64-byte block: staged, sector erased once, copied; then
// a short quiet check of the line.
flashed flashWrite(target& t, const std::vector<uint8_t>& data);
// Reads the flash back 64 bytes at a time; the first difference ends the run, after a
// line naming its address. A boot ROM vector table shown at 0-63 is skipped with a line;
// returns false then, true when every byte was compared.
bool flashVerify(target& t, const std::vector<uint8_t>& data);
