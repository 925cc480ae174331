/*
 * Decides whether a file's bytes are text, in which encoding, and whether the lines look like HEX
 * or S-records; it also has the line and hex helpers for record readers. asText tries a byte-order
 * mark first, then plain UTF-8, then UTF-16 without a mark, and gives text without the mark and
 * the padding. linesOf and trimmed then cut that text up, both for counting record-like lines and
 * for readers, so that they agree on what a line is.
 */
#include "image/text.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/strfmt.h"

namespace {

// NUL and Ctrl-Z are taken off the end of a file only; anywhere else they make it no text, since
// isTextChar refuses them.
bool isPadding(uint32_t ch) { return ch == 0x00 || ch == 0x1A; }

bool isTextChar(uint32_t ch) {
  return (ch >= 0x20 && ch < 0x7F) || ch == '\t' || ch == '\n' || ch == '\v' || ch == '\f' ||
         ch == '\r';
}

// The length of the UTF-8 sequence for a character outside ASCII at data[at], or 0 when
// the bytes there are not one.
size_t utf8Sequence(const std::vector<uint8_t>& data, size_t at, size_t end) {
  // 0xC0 and 0xC1 are left out because they could only start an overlong form of an ASCII
  // character, and nothing above 0xF4 starts a character in Unicode's range.
  const uint8_t lead = data[at];
  const size_t n = lead >= 0xC2 && lead <= 0xDF   ? 2
                   : lead >= 0xE0 && lead <= 0xEF ? 3
                   : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                  : 0;
  // Checked before the loop so that a sequence cut off by the end is refused and not read past it.
  if (n == 0 || at + n > end) return 0;
  for (size_t i = 1; i < n; ++i) {
    if ((data[at + i] & 0xC0) != 0x80) return 0;
  }
  return n;
}

// data[from, end) as UTF-8 text, or false.
bool utf8Text(const std::vector<uint8_t>& data, size_t from, size_t end, std::string& out) {
  for (size_t i = from; i < end;) {
    if (isTextChar(data[i])) {
      ++i;
    } else if (const size_t n = utf8Sequence(data, i, end); n > 0) {
      i += n;
    } else {
      return false;
    }
  }
  // Set only once the whole range has passed, so out is untouched on failure.
  out.assign(data.begin() + static_cast<std::ptrdiff_t>(from),
             data.begin() + static_cast<std::ptrdiff_t>(end));
  return true;
}

// data[from, ...) as UTF-16 text in the given byte order, or false. Without a byte-order
// mark only ASCII is taken: otherwise any binary with every other byte zero would do.
bool utf16Text(const std::vector<uint8_t>& data, size_t from, bool littleEndian, bool asciiOnly,
               std::string& out) {
  // Decodes into whole units first, because padding must be judged by unit: in UTF-16 a NUL is two
  // zero bytes, and half of an ordinary character is often zero too.
  std::vector<uint32_t> units;
  size_t i = from;
  for (; i + 1 < data.size(); i += 2) {
    units.push_back(littleEndian ? data[i] | data[i + 1] << 8u : data[i] << 8u | data[i + 1]);
  }
  // An odd byte at the end can only be padding.
  if (i < data.size() && !isPadding(data[i])) return false;
  while (!units.empty() && isPadding(units.back())) units.pop_back();
  out.clear();
  for (const uint32_t u : units) {
    if (u < 0x80) {
      if (!isTextChar(u)) return false;
      out += static_cast<char>(u);
    } else if (asciiOnly || (u >= 0x80 && u < 0xA0) || u == 0xFFFE || u == 0xFFFF) {
      return false;
    } else {
      // One '?' per unit keeps columns in later messages in step with the file; a surrogate pair
      // becomes two. It cannot pass for a hex digit or the start of a record.
      out += '?';
    }
  }
  return true;
}

bool startsWith(const std::vector<uint8_t>& data, std::initializer_list<uint8_t> prefix) {
  if (data.size() < prefix.size()) return false;
  size_t i = 0;
  for (const uint8_t b : prefix) {
    if (data[i++] != b) return false;
  }
  return true;
}

}  // namespace

textFile asText(const std::vector<uint8_t>& file) {
  textFile t;
  // A mark settles the encoding: if the rest does not decode, the file is not tried as anything
  // else. The limit of 3 keeps the padding loop from eating into the mark.
  if (startsWith(file, {0xEF, 0xBB, 0xBF})) {
    size_t end = file.size();
    while (end > 3 && isPadding(file[end - 1])) --end;
    if (utf8Text(file, 3, end, t.content)) t.encoding = textEncoding::utf8Bom;
    return t;
  }
  if (startsWith(file, {0xFF, 0xFE}) || startsWith(file, {0xFE, 0xFF})) {
    const bool le = file[0] == 0xFF;
    if (utf16Text(file, 2, le, false, t.content)) {
      t.encoding = le ? textEncoding::utf16le : textEncoding::utf16be;
    } else {
      t.content.clear();
    }
    return t;
  }
  size_t end = file.size();
  while (end > 0 && isPadding(file[end - 1])) --end;
  // An empty file or one of nothing but padding is no text; utf8Text would accept the empty range
  // and make it plain.
  if (end == 0) return t;
  if (utf8Text(file, 0, end, t.content)) {
    t.encoding = textEncoding::plain;
    return t;
  }
  // UTF-16 without a mark: ASCII with a zero byte after (or before) each character.
  for (const bool le : {true, false}) {
    // Plain text was ruled out above, as the zeros between characters are no text characters. The
    // bytes 41 00 42 00 have a zero at index 1 and read as little-endian "AB"; 00 41 00 42 read as
    // big-endian.
    if (file.size() >= 4 && file[le ? 1 : 0] == 0 && utf16Text(file, 0, le, true, t.content) &&
        !t.content.empty()) {
      t.encoding = le ? textEncoding::utf16le : textEncoding::utf16be;
      return t;
    }
  }
  // A failed utf16Text may leave the characters it took before the bad one.
  t.content.clear();
  return t;
}

// Takes LF, CR and CR LF each as one line end. Blank lines are kept and numbered, so numbers match
// an editor's: "a\r\n\nb" gives "a", "" and "b" as 1 to 3. A line end at the very end adds no
// empty line.
std::vector<textLine> linesOf(const std::string& text) {
  std::vector<textLine> out;
  size_t number = 1;
  for (size_t start = 0; start < text.size();) {
    size_t end = start;
    while (end < text.size() && text[end] != '\n' && text[end] != '\r') ++end;
    out.push_back({number++, text.substr(start, end - start)});
    if (end < text.size() && text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') {
      ++end;
    }
    start = end + 1;
  }
  return out;
}

std::string trimmed(const std::string& line) {
  const size_t first = line.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  return line.substr(first, line.find_last_not_of(" \t") + 1 - first);
}

// Makes a line fit for a message: control bytes, non-ASCII bytes, quotes and backslashes become
// \xNN. The limit of 40 counts bytes of the line, so the escaped result can be longer.
std::string quoted(const std::string& line) {
  constexpr size_t shown = 40;
  std::string out = "\"";
  for (size_t i = 0; i < line.size() && i < shown; ++i) {
    const auto ch = static_cast<unsigned char>(line[i]);
    if (ch >= 0x20 && ch < 0x7F && ch != '"' && ch != '\\') {
      out += static_cast<char>(ch);
    } else {
      out += strfmt("\\x%02X", ch);
    }
  }
  return out + (line.size() > shown ? "...\"" : "\"");
}

namespace {

// The lines that are not blank, and how many of them start like each kind of record.
struct recordCount {
  size_t lines = 0;
  size_t hex = 0;
  size_t srec = 0;
};

// Looks only at how a line starts, not at whether the record is valid, so that a damaged file is
// still recognised and can be reported as such.
recordCount countRecords(const std::string& text) {
  recordCount n;
  for (const textLine& l : linesOf(text)) {
    const std::string t = trimmed(l.text);
    if (t.empty()) continue;
    ++n.lines;
    if (t[0] == ':') ++n.hex;
    if (t.size() >= 2 && t[0] == 'S' && t[1] >= '0' && t[1] <= '9') ++n.srec;
  }
  return n;
}

// Needs at least `least` matching lines that make up half or more of those not blank: 2 of 4 will
// do, 2 of 5 will not. If both kinds qualify equally, HEX wins.
recordKind kindOf(const recordCount& n, size_t least) {
  if (n.hex >= least && 2 * n.hex >= n.lines && n.hex >= n.srec) return recordKind::intelHex;
  if (n.srec >= least && 2 * n.srec >= n.lines) return recordKind::srec;
  return recordKind::none;
}

}  // namespace

recordKind recordKindOf(const std::string& text) { return kindOf(countRecords(text), 1); }

// Works on raw bytes that need not have passed asText, so it asks for two matching lines where
// recordKindOf is content with one.
recordKind recordKindOfBytes(const std::vector<uint8_t>& file) {
  return kindOf(countRecords(std::string(file.begin(), file.end())), 2);
}

// Returns "" and the bytes in out, or the reason with out left empty. from must not exceed the
// line's length, or the subtraction for the odd-digit check would wrap.
std::string hexBytes(const std::string& line, size_t from, std::vector<uint8_t>& out) {
  const auto digit = [](char ch) {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    return -1;
  };
  out.clear();
  // All characters are checked before the length, so a stray character is named by its column,
  // counted from 1 over the whole line, and not reported as an odd number of digits.
  for (size_t i = from; i < line.size(); ++i) {
    if (digit(line[i]) < 0) {
      const auto ch = static_cast<unsigned char>(line[i]);
      return strfmt(ch >= 0x20 && ch < 0x7F ? "'%c' in column %zu is not a hex digit"
                                            : "byte 0x%02X in column %zu is not a hex digit",
                    ch, i + 1);
    }
  }
  if ((line.size() - from) % 2 != 0) {
    return strfmt("it has an odd number of hex digits (%zu)", line.size() - from);
  }
  for (size_t i = from; i < line.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(digit(line[i]) << 4 | digit(line[i + 1])));
  }
  return "";
}
