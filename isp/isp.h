#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/strfmt.h"
#include "link/target.h"

// The ISP protocol as this tool speaks it.
namespace isp {
inline constexpr int blockSize = 64;     // bytes staged, copied and read back at a time
inline constexpr int sectorSize = 1024;  // flash erase unit
// Where every block is staged: 0x10000300, the first RAM byte the boot ROM leaves to
// ISP data (its own stack grows down from 0x10000270).
inline constexpr long ramAddr = 268436224;
// The handshake asks for the crystal frequency in kHz. The LPC81x runs its ISP handler
// from the internal 12 MHz oscillator and ignores the value, so any number does; this
// one is what the tool has always sent.
inline constexpr const char* clockLine = "12284";
}  // namespace isp

// Sends the command line and waits for its status line, skipping lines that are not a
// number (echoes, noise). Any status other than 0 ends the run naming the command and
// the code.
PRINTF_FORMAT(2, 3)
void cmd(target& t, const char* format, ...);

// The handshake: "?", Synchronized, the clock line, then echo off.
void sync(target& t);
// Stages one block at ramAddr: the first min(64, size) bytes, padded with zeros.
void toRam(target& t, const uint8_t* data, size_t size);
// Handshake, unlock, then every 64-byte block: staged, sector erased once, copied.
void flashWrite(target& t, const std::vector<uint8_t>& data);
// Reads the flash back 64 bytes at a time; the first difference ends the run.
void flashVerify(target& t, const std::vector<uint8_t>& data);
