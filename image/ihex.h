#pragma once

// Intel HEX: data (00), end (01), extended segment address (02), start segment address
// (03), extended linear address (04) and start linear address (05) records, one a line.

#include <string>
#include <vector>

#include "image/formats.h"

struct hexReading {
  std::vector<imageChunk> chunks;  // one per data record, in file order
  // No spaces or tabs anywhere and no blank line before the first record: objcopy takes
  // nothing less.
  bool tidy = true;
};

// Reads the text of a HEX file (as asText leaves it). False, with err saying which line
// and why ("line 12 is not a valid record: ..."), at the first line that is not a valid
// record, for data after the end record, and for a file without one.
bool readIntelHex(const std::string& text, hexReading& out, std::string& err);
