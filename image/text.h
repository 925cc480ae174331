#pragma once

// Whether a file is text, and what text: the record formats (Intel HEX, S-records) are
// read from it, and a text file of any other kind is never firmware. A raw LPC8xx image
// is never text: its first word, the initial stack pointer, is an address in RAM
// (0x10000000 and up), so its bytes 2 and 3 are 0x00 and 0x10.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

enum class textEncoding {
  none,     // not text
  plain,    // printable ASCII, white space, UTF-8 sequences
  utf8Bom,  // the same after a UTF-8 byte-order mark
  utf16le,  // UTF-16, with or without a byte-order mark
  utf16be,
};

struct textFile {
  textEncoding encoding = textEncoding::none;
  // The text without its byte-order mark and without the Ctrl-Z (0x1A) and NUL bytes that
  // DOS tools and fixed-size copies leave after the end. UTF-16 is decoded: each character
  // outside ASCII becomes '?'.
  std::string content;
};

// The file as text, or encoding none when it is not: after an optional byte-order mark,
// every character printable or white space, and only padding (NUL, Ctrl-Z) after the last.
// An empty file, or one of padding alone, is not text.
textFile asText(const std::vector<uint8_t>& file);

// One line of a text, its line end removed: lines end in LF, CR LF or CR alone.
struct textLine {
  size_t number;  // from 1
  std::string text;
};
std::vector<textLine> linesOf(const std::string& text);

// The line without the spaces and tabs around it.
std::string trimmed(const std::string& line);

// The line as a message quotes it: in double quotes, cut after 40 characters, bytes that
// are not printable ASCII as \xNN.
std::string quoted(const std::string& line);

// Which kind of record most lines of a text look like: at least half of its lines that are
// not blank start with ':' (Intel HEX) or with 'S' and a digit (S-record).
enum class recordKind { none, intelHex, srec };
recordKind recordKindOf(const std::string& text);
// The same for bytes that are not all text: a stray NUL, Ctrl-Z, escape or Latin-1 byte
// does not turn a record file into a binary, so the lines decide here too; but it takes at
// least two record lines, so that a binary whose first byte happens to be ':' stays one.
recordKind recordKindOfBytes(const std::vector<uint8_t>& file);

// The bytes that the hex digits line[from, ...) spell: "" and the bytes in out, or why
// they are not pairs of hex digits (the first character that is no digit and its column,
// or the odd count that a line cut short leaves).
std::string hexBytes(const std::string& line, size_t from, std::vector<uint8_t>& out);
