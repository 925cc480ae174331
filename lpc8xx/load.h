#pragma once

// The steps of a load, for the load command and for the station that runs one per board.

#include <cstdint>
#include <string>
#include <vector>

#include "base/progress.h"
#include "image/formats.h"
#include "isp/fast.h"
#include "lpc8xx/cli.h"
#include "lpc8xx/session.h"

// The image FILE names, its vector table checksum set (unless kept) and its code read
// protection checked; fileOut, when given, gets the file's bytes as read; checksumSet,
// when given, whether the checksum was changed in the image.
flashImage loadImage(const lpc8xxOptions& o, std::vector<uint8_t>* fileOut = nullptr,
                     bool* checksumSet = nullptr);
// Writes the image into the session's chip and checks it as asked; a failure is fatal.
// mark, when given, follows the load for a run that is cut off.
loaded loadBoard(chipSession& s, const flashImage& img, const lpc8xxOptions& o,
                 progressLine& progress, loadMark* mark = nullptr);
// "wrote 4096 bytes in 16 blocks, erased sectors 0-3, verified (...), 2.3 s"; checksumSet
// adds "with the vector table checksum 0x... at 0x1C" after the blocks.
std::string loadedText(const flashImage& img, const loaded& r, verifyMode verify, double seconds,
                       bool checksumSet = false);
// "the image is written and verified", or "the image is written" without a verify.
std::string writtenText(const loaded& r);
// Starts the program just written (--go), as `how` says.
void startLoaded(chipSession& s, const flashImage& img, const loaded& r, goMode how);
