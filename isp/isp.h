#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/strfmt.h"
#include "link/target.h"

inline constexpr int blockSize = 64;               // bytes staged, copied and read back at a time
inline constexpr int sectorSize = 1024;            // flash erase unit
inline constexpr long ramAddr = 268436224;         // 0x10000300, first RAM byte free for ISP data
inline constexpr const char* clockLine = "12284";  // crystal frequency in kHz, accepted and unused
inline constexpr const char* unlockCmd = "U 31705";
// The code the LPC810 boot ROM documents; tried when the chip refuses the one above.
inline constexpr const char* unlockFallbackCmd = "U 23130";
inline constexpr int invalidCode = 16;  // the boot ROM's INVALID_CODE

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
