#pragma once

// Motorola S-records: a header (S0), data with 16-, 24- or 32-bit addresses (S1, S2, S3),
// a count of the data records (S5, S6) and an end record with the start address (S9, S8,
// S7), one a line.

#include <string>
#include <vector>

#include "image/formats.h"

struct srecReading {
  std::vector<imageChunk> chunks;  // one per data record, in file order
  // No spaces or tabs anywhere and no blank line before the first record: objcopy takes
  // nothing less.
  bool tidy = true;
};

// Reads the text of an S-record file (as asText leaves it). False, with err saying which
// line and why, at the first line that is not a valid record, for a count record that does
// not match the data records before it, for anything after the end record, and for a file
// without one.
bool readSrec(const std::string& text, srecReading& out, std::string& err);
