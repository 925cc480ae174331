/*
 * Makes the test images and turns the evidence of a run into verdicts, without touching a port or
 * a file. A log goes through readLog, which groups its lines into turns, then factsOf, which keeps
 * what was answered with status 0, and then judgeRun, which checks the image block by block
 * against those facts. judgeFlash compares bytes read from the chip instead, and judgeBoot weighs
 * the answer to one question. The functions share no state: data passes by argument and result.
 */
#include "probe/board.h"

#include <algorithm>
#include <sstream>

#include "base/strfmt.h"
#include "image/image.h"

namespace {

// The step between block addresses in factsOf and judgeRun. Both must use the same one, because
// judgeRun looks for the exact start address of a block in the recorded lists.
constexpr uint32_t blockSize = 64;
constexpr uint32_t sectorBytes = 1024;
constexpr uint32_t loopAddr = 0x20;  // "b ." as two halfwords 0xE7FE
// End of the 48 vector slots (48 * 4 = 0xC0), where the pattern takes over.
constexpr uint32_t patternFrom = 0xC0;

// Stores w low byte first. Bytes past the end of d are dropped, so a very short image needs no
// special case.
void putWord(std::vector<uint8_t>& d, size_t at, uint32_t w) {
  for (size_t i = 0; i < 4 && at + i < d.size(); ++i) d[at + i] = static_cast<uint8_t>(w >> (8 * i));
}

// The caller makes sure that four bytes exist from at on; nothing is checked here.
uint32_t wordAt(const std::vector<uint8_t>& d, size_t at) {
  uint32_t w = 0;
  for (size_t i = 0; i < 4; ++i) w |= static_cast<uint32_t>(d[at + i]) << (8 * i);
  return w;
}

// "A 0<CR><LF>" as logged, without its line end.
std::string withoutLineEnd(std::string s) {
  // The two-part end is tried first: with <LF> first, "A 0<CR><LF>" would keep its <CR>, since at
  // most one end is removed.
  for (const char* end : {"<CR><LF>", "<LF>", "<CR>"}) {
    const std::string e = end;
    if (s.size() >= e.size() && s.compare(s.size() - e.size(), e.size(), e) == 0) {
      return s.substr(0, s.size() - e.size());
    }
  }
  return s;
}

std::vector<std::string> words(const std::string& s) {
  std::istringstream in(s);
  std::vector<std::string> w;
  for (std::string x; in >> x;) w.push_back(x);
  return w;
}

// At most ten digits, so std::stoull in number can neither throw nor overflow on a string that
// passed this test.
bool isNumber(const std::string& s) {
  return !s.empty() && s.size() <= 10 && s.find_first_not_of("0123456789") == std::string::npos;
}

uint32_t number(const std::string& s) { return static_cast<uint32_t>(std::stoull(s)); }

// The command's status: the first line heard that is not its echo.
std::optional<std::string> statusOf(const logTurn& t) {
  for (const std::string& h : t.heard) {
    if (h != t.sent) return h;
  }
  // Nothing came back, or nothing but the echo; factsOf counts that as a refusal for the commands
  // it judges.
  return std::nullopt;
}

bool contains(const std::vector<uint32_t>& v, uint32_t x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

std::string handshakeName(runFacts::handshake h) {
  switch (h) {
  case runFacts::handshake::fresh: return "a fresh chip (\"?\" answered with Synchronized)";
  case runFacts::handshake::resync:
    return "a chip still synchronized (\"?\" unanswered, then \"J\" answered as the boot ROM does)";
  default: return "no handshake completed";
  }
}

verdict fail(std::string why) { return verdict{verdict::result::fail, std::move(why)}; }

}  // namespace

std::vector<uint8_t> testImage(size_t size, uint32_t seed) {
  std::vector<uint8_t> d(size & ~size_t{3}, 0);
  const uint32_t loop = loopAddr | 1;  // Thumb
  uint32_t v[8] = {0x10000400, loop, loop, loop, 0, 0, 0, 0};
  uint32_t sum = 0;
  for (int i = 0; i < 7; ++i) sum += v[i];
  // Makes the eight words add up to 0 modulo 2^32, as the boot ROM requires: the first seven give
  // 0x10000463, so this one is 0xEFFFFB9D.
  v[7] = 0u - sum;
  for (size_t i = 0; i < 8; ++i) putWord(d, 4 * i, v[i]);
  // 0x20 is vector slot 8, so the fill that follows starts at 9 and leaves the loop in place.
  putWord(d, loopAddr, 0xE7FEE7FE);
  // Slots 9, 10, 12 and 13 are reserved on the Cortex-M0+; the rest are handlers.
  for (size_t i = 9; i < patternFrom / 4; ++i) {
    putWord(d, 4 * i, (i == 9 || i == 10 || i == 12 || i == 13) ? 0 : loop);
  }
  // The multiplier is odd, so two addresses in one image do not get the same pattern word, and
  // data at a wrong address shows. With seed 0 the word at 0xC0 is 0xA99B44C0.
  for (size_t a = patternFrom; a + 4 <= d.size(); a += 4) {
    putWord(d, a, static_cast<uint32_t>(a * 0x9E3779B1u) + seed);
  }
  // Must come after the pattern, which would otherwise leave an arbitrary value in this word. An
  // image too short to hold the word goes without it.
  if (d.size() >= crpAddr + 4) putWord(d, crpAddr, 0xFFFFFFFF);
  return d;
}

std::vector<logTurn> readLog(const std::string& text) {
  std::vector<logTurn> turns;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // "2026/12/16 20:36:32 " before each line, unless the log was written without it.
    if (line.size() > 20 && line[4] == '/' && line[7] == '/' && line[13] == ':') {
      line = line.substr(20);
    }
    // A line received before the first one sent belongs to no turn and is dropped, as is a line
    // with neither prefix.
    if (line.compare(0, 6, "send: ") == 0) {
      turns.push_back(logTurn{withoutLineEnd(line.substr(6)), {}});
    } else if (line.compare(0, 6, "recv: ") == 0 && !turns.empty()) {
      // A whole line is logged raw, then as taken: "0<CR><LF>[0]".
      const std::string r = line.substr(6);
      // In "0<CR><LF>[0]" open is 5 and the size is 12, so one character is taken from index 10:
      // "0".
      const size_t open = r.find("<LF>[");
      const bool whole = open != std::string::npos && r.back() == ']';
      turns.back().heard.push_back(whole ? r.substr(open + 5, r.size() - open - 6)
                                         : withoutLineEnd(r));
    }
  }
  return turns;
}

runFacts factsOf(const std::vector<logTurn>& turns) {
  runFacts f;
  f.turns = turns.size();
  for (size_t i = 0; i < turns.size(); ++i) {
    const logTurn& t = turns[i];
    const std::vector<std::string> w = words(t.sent);
    // "?" goes out bare, while the other lines carry CR LF: "J" counts as 3 bytes.
    f.sentBytes += t.sent == "?" ? 1 : t.sent.size() + 2;
    for (const std::string& h : t.heard) f.heardBytes += h.size() + 2;
    if (i == 0 && t.sent == "?") {
      const bool synced = std::find(t.heard.begin(), t.heard.end(), "Synchronized") != t.heard.end();
      if (synced) f.start = runFacts::handshake::fresh;
      // Unanswered, then "?J" refused and "J" answered 0 and the id: still synchronized.
      if (!synced && t.heard.empty() && turns.size() > 2 && turns[1].sent == "J" &&
          turns[2].sent == "J" && statusOf(turns[1]) == std::optional<std::string>("1") &&
          statusOf(turns[2]) == std::optional<std::string>("0")) {
        f.start = runFacts::handshake::resync;
      }
      continue;
    }
    // Refusals of other commands are not recorded, so the "J" answered 1 in a resync does not make
    // the run fail.
    if (w.empty() || w[0].size() != 1 || std::string("WPECR").find(w[0]) == std::string::npos) {
      continue;
    }
    const std::optional<std::string> st = statusOf(t);
    const bool numeric = std::all_of(w.begin() + 1, w.end(), isNumber);
    if (!numeric || st != std::optional<std::string>("0")) {
      // Later refusals do not replace the first. A refused command adds nothing to the lists or to
      // the data byte counts.
      if (f.refused.empty()) f.refused = "\"" + t.sent + "\" answered " + (st ? "\"" + *st + "\"" : "nothing");
      continue;
    }
    const char c = w[0][0];
    if (c == 'W' && w.size() == 3) f.sentBytes += number(w[2]);
    if (c == 'E' && w.size() == 3) {
      // "E 0 3" adds 0, 1, 2 and 3. The bound of 64 keeps a huge end number in a log from growing
      // the list without limit.
      for (uint32_t s = number(w[1]); s <= number(w[2]) && s < 64; ++s) f.erased.push_back(s);
    }
    if (c == 'C' && w.size() == 4) {
      // "C 1024 268436224 256" records 1024, 1088, 1152 and 1216.
      for (uint32_t a = 0; a < number(w[3]); a += blockSize) f.copied.push_back(number(w[1]) + a);
    }
    if (c == 'R' && w.size() == 3) {
      f.heardBytes += number(w[2]);
      for (uint32_t a = 0; a < number(w[2]); a += blockSize) f.readBack.push_back(number(w[1]) + a);
    }
  }
  return f;
}

const char* resultName(verdict::result r) {
  switch (r) {
  case verdict::result::pass: return "PASS";
  case verdict::result::fail: return "FAIL";
  default: return "SKIP";
  }
}

// The checks run from the plainest failure to the subtlest, and the first that fails gives the
// reason: exit status, handshake, a refused command, then blocks that the dialogue does not
// account for.
verdict judgeRun(int status, const runFacts& f, runFacts::handshake expected, size_t imageSize) {
  const std::string refused = f.refused.empty() ? "" : "; the chip answered " + f.refused;
  if (status != 0) return fail(strfmt("flash810 ended with status %d", status) + refused);
  if (f.start != expected) {
    return fail("expected " + handshakeName(expected) + ", the dialogue shows " +
                handshakeName(f.start));
  }
  if (!f.refused.empty()) return fail("exit status 0, yet the chip answered " + f.refused);
  for (uint32_t a = 0; a < imageSize; a += blockSize) {
    // The block at 0x440 needs sector 1 among the erased and address 1088 among both the copied
    // and the read back. The first step lacking is the one named.
    const char* missing = !contains(f.erased, a / sectorBytes) ? "erased"
                          : !contains(f.copied, a) ? "copied"
                          : !contains(f.readBack, a) ? "read back"
                                                     : nullptr;
    if (missing) {
      return fail(strfmt("exit status 0, yet the block at 0x%X was never %s with status 0",
                         static_cast<unsigned>(a), missing));
    }
  }
  return verdict{verdict::result::pass,
                 strfmt("exit status 0, %s, ", handshakeName(f.start).c_str()) +
                     strfmt("%zu sector(s) erased, every one of the %zu blocks copied and read "
                            "back with status 0 (flash 0-63 left to the read-back and the boot check)",
                            f.erased.size(), (imageSize + blockSize - 1) / blockSize)};
}

// Looks at the reset vector in bytes 4-7; fewer than 8 bytes cannot show it and give false.
bool showsBootRom(const std::vector<uint8_t>& read) {
  if (read.size() < 8) return false;
  const uint32_t reset = wordAt(read, 4);
  return (reset & 1) == 1 && reset >= 0x1FFF0000 && reset < 0x20000000;
}

// Bytes read beyond the image's size are ignored. When too few were read, the function returns
// before it sets hidden, so the caller gives that a starting value.
verdict judgeFlash(const std::vector<uint8_t>& image, const std::vector<uint8_t>& read,
                   bool& hidden) {
  if (read.size() < image.size()) {
    return fail(strfmt("only %zu bytes were read back, the image has %zu", read.size(), image.size()));
  }
  // Both conditions are needed: an image that itself carries such a vector and reads back equal is
  // compared in full.
  hidden = showsBootRom(read) && !std::equal(image.begin(), image.begin() + std::min<size_t>(64, image.size()), read.begin());
  const size_t from = hidden ? std::min<size_t>(blockSize, image.size()) : 0;
  size_t diffs = 0;
  size_t first = 0;
  for (size_t i = from; i < image.size(); ++i) {
    if (image[i] == read[i]) continue;
    // Counting goes on after the first difference, so the message gives both its place and the
    // total.
    if (diffs++ == 0) first = i;
  }
  const std::string compared = strfmt("bytes 0x%zX-0x%zX", from, image.size() - 1);
  if (diffs != 0) {
    return fail(strfmt("flash byte 0x%zX reads 0x%02X where the image has 0x%02X (%zu byte(s) of ",
                       first, read[first], image[first], diffs) +
                compared + " differ)");
  }
  return verdict{verdict::result::pass,
                 compared + " read back equal to the image" +
                     (hidden ? "; 0-63 show the boot ROM's vector table, so only the boot check "
                               "proves them"
                             : "")};
}

// An empty answer is a pass, so the caller must first rule out a failed port or an interrupted
// wait, which would look like silence too.
verdict judgeBoot(const std::string& answer) {
  if (answer.empty()) {
    return verdict{verdict::result::pass,
                   "no answer to \"?\" after a reset without PIO0_1 held low: the chip started "
                   "the image"};
  }
  if (answer.find("Synchronized") != std::string::npos) {
    return fail("the chip answered \"?\" with Synchronized after a reset without PIO0_1 held "
                "low: it stayed in the boot ROM, so it did not accept the image (its vector "
                "checksum or flash 0-63 is wrong)");
  }
  return fail("the chip answered \"?\" with " + std::to_string(answer.size()) +
              " byte(s) that are neither silence (the image running) nor Synchronized");
}
