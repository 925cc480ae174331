// flash810-board: what the board test script cannot judge by itself. Each command prints
// its verdict ("PASS ...", "FAIL ...") as the first line, then facts as "name: value".
//   flash810-board image FILE SIZE SEED          write a test image
//   flash810-board run STATUS fresh|resync SIZE LOG   judge a flash810 -verify run
//   flash810-board flash IMAGE READ              judge the flash read back from the chip
//   flash810-board boot PORT BAUD                the boot check: "?" after a reset to run
//   flash810-board reset isp|run PORT [--reset-pin L] [--isp-pin L] [--invert-pins]
//   flash810-board probe PORT BAUD               what the chip does where manuals are silent
// Exit status: 0 PASS (or done), 1 FAIL, 2 bad command line or a file or port that failed.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/readfile.h"
#include "link/interrupt.h"
#include "link/reset.h"
#include "link/serial.h"
#include "probe/board.h"
#include "probe/probe.h"

namespace {

// Returns the status for a bad command line, so that a command can end with "return usage()".
int usage() {
  std::fputs(
      "usage: flash810-board image FILE SIZE SEED\n"
      "       flash810-board run STATUS fresh|resync SIZE LOG\n"
      "       flash810-board flash IMAGE READ\n"
      "       flash810-board boot PORT BAUD\n"
      "       flash810-board reset isp|run PORT [--reset-pin dtr|rts] [--isp-pin dtr|rts] "
      "[--invert-pins]\n"
      "       flash810-board probe PORT BAUD\n",
      stderr);
  return 2;
}

// For a file or port that failed: status 2 keeps this apart from a FAIL verdict, which is 1.
int trouble(const std::string& what) {
  std::fprintf(stderr, "flash810-board: %s\n", what.c_str());
  return 2;
}

// Base 0 takes decimal, 0x for hexadecimal and a leading 0 for octal: "0x400" is 1024 and "010" is
// 8. An empty string or text after the number is refused.
bool toNumber(const std::string& s, long long& v) {
  char* end = nullptr;
  v = std::strtoll(s.c_str(), &end, 0);
  return !s.empty() && *end == '\0';
}

// A verdict other than PASS gives 1, SKIP included. The verdict has to be the first line on
// standard output, so callers print their facts after this.
int show(const verdict& v) {
  std::printf("%s %s\n", resultName(v.is), v.why.c_str());
  return v.is == verdict::result::pass ? 0 : 1;
}

bool readAll(const std::string& path, std::vector<uint8_t>& out, std::string& err) {
  return readFile(path, 16u << 20, out, err);  // logs of a 32 KB flash are far smaller
}

// Takes a size from 4 bytes to 1 MiB in whole words, which is what testImage expects. The seed is
// cut to 32 bits, so -1 becomes 0xFFFFFFFF. Success prints nothing.
int image(const std::vector<std::string>& a) {
  long long size = 0;
  long long seed = 0;
  if (a.size() != 3 || !toNumber(a[1], size) || !toNumber(a[2], seed) || size <= 0 ||
      size % 4 != 0 || size > 1 << 20) {
    return usage();
  }
  const std::vector<uint8_t> d = testImage(static_cast<size_t>(size), static_cast<uint32_t>(seed));
  std::FILE* f = std::fopen(a[0].c_str(), "wb");
  const bool ok = f && std::fwrite(d.data(), 1, d.size(), f) == d.size();
  // Buffered bytes may reach the disk only at the close, so a full disk can show up here after
  // fwrite has reported success.
  if (f && std::fclose(f) != 0) return trouble("cannot write " + a[0]);
  return ok ? 0 : trouble("cannot write " + a[0]);
}

// The log passes through readLog and factsOf, and the same facts then serve the verdict and the
// printed counts.
int run(const std::vector<std::string>& a) {
  long long status = 0;
  long long size = 0;
  if (a.size() != 4 || !toNumber(a[0], status) || !toNumber(a[2], size) ||
      (a[1] != "fresh" && a[1] != "resync")) {
    return usage();
  }
  std::vector<uint8_t> log;
  std::string err;
  if (!readAll(a[3], log, err)) return trouble(err);
  const runFacts f = factsOf(readLog(std::string(log.begin(), log.end())));
  const int rc = show(judgeRun(static_cast<int>(status), f,
                               a[1] == "fresh" ? runFacts::handshake::fresh
                                               : runFacts::handshake::resync,
                               static_cast<size_t>(size)));
  const char* start = f.start == runFacts::handshake::fresh    ? "fresh"
                      : f.start == runFacts::handshake::resync ? "resync"
                                                               : "none";
  // Printed after a FAIL too, so the script can show how far the run got. erased counts sectors,
  // while copied and read count 64-byte blocks; repeats are counted again.
  std::printf("handshake: %s\nturns: %zu\nsent: %zu\nheard: %zu\nerased: %zu\ncopied: %zu\n"
              "read: %zu\n",
              start, f.turns, f.sentBytes, f.heardBytes, f.erased.size(), f.copied.size(),
              f.readBack.size());
  return rc;
}

// The order of the arguments matters: the image sets how many bytes are compared and where the
// boot ROM's vectors may hide it.
int flash(const std::vector<std::string>& a) {
  if (a.size() != 2) return usage();
  std::vector<uint8_t> img;
  std::vector<uint8_t> got;
  std::string err;
  if (!readAll(a[0], img, err) || !readAll(a[1], got, err)) return trouble(err);
  // Stays false when judgeFlash returns early because too few bytes were read.
  bool hidden = false;
  const int rc = show(judgeFlash(img, got, hidden));
  std::printf("hidden: %s\n", hidden ? "yes" : "no");
  return rc;
}

// The rate is checked before the port is touched. Null means that one of the two steps failed.
std::unique_ptr<serialPort> open(const std::string& port, long long baud, std::string& err) {
  if (!checkRate(port, baud, err)) return nullptr;
  return openSerial(port, baud, err);
}

// Asks "?" on a chip that was already reset to run; the reset itself is a separate command.
int boot(const std::vector<std::string>& a) {
  long long baud = 0;
  if (a.size() != 2 || !toNumber(a[1], baud)) return usage();
  std::string err;
  std::string answer;
  {
    const std::unique_ptr<serialPort> p = open(a[0], baud, err);
    // bootAnswer returns false for a failed port and for an interrupt, so a silence that was cut
    // short does not reach judgeBoot, where it would pass.
    if (p && bootAnswer(*p, answer, err)) {
      const int rc = show(judgeBoot(answer));
      std::printf("answer: %s\n", shown(answer).c_str());
      return rc;
    }
  }
  // Comes after the block above, so the port object is destroyed before the signal ends the
  // process.
  if (const int sig = interruptSignal()) endByInterrupt(sig);
  return trouble(err);
}

// An unknown name leaves line unset and returns false; names are matched in lower case.
bool lineName(const std::string& s, std::optional<serialPort::modemLine>& line) {
  if (s == "dtr") line = serialPort::modemLine::dtr;
  if (s == "rts") line = serialPort::modemLine::rts;
  return s == "dtr" || s == "rts";
}

// a[0] is the mode and a[1] the port, so options start at index 2. An option that lacks its value
// at the end of the line falls through to usage, and a repeated option overrides the earlier one.
int reset(const std::vector<std::string>& a) {
  if (a.size() < 2 || (a[0] != "isp" && a[0] != "run")) return usage();
  resetWiring w;
  for (size_t i = 2; i < a.size(); ++i) {
    if (a[i] == "--invert-pins") {
      w.inverted = true;
    } else if (i + 1 < a.size() && a[i] == "--reset-pin") {
      if (!lineName(a[++i], w.reset)) return usage();
    } else if (i + 1 < a.size() && a[i] == "--isp-pin") {
      if (!lineName(a[++i], w.isp)) return usage();
    } else {
      return usage();
    }
  }
  if (!w.reset) return trouble("a reset through the adapter's lines needs --reset-pin");
  std::string err;
  // Opening needs a rate, but this command takes none from the user, so a fixed one is used.
  const std::unique_ptr<serialPort> p = open(a[1], 9600, err);
  // The chain stops at the first step that fails: releaseIsp runs only once enterIsp has
  // succeeded, and err then tells about the step that failed.
  const bool ok = p && (a[0] == "isp" ? enterIsp(*p, w, err) && releaseIsp(*p, w, err)
                                      : resetToRun(*p, w, err));
  if (!ok) return trouble(err);
  std::printf("PASS reset %s through the adapter's lines\n", a[0] == "isp" ? "into ISP mode" : "to run");
  return 0;
}

}  // namespace

// Interrupts are caught before a command starts, so the commands that use a port can notice a
// signal and close the port first.
int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string cmd = argv[1];
  const std::vector<std::string> a(argv + 2, argv + argc);
  catchInterrupts();
  if (cmd == "image") return image(a);
  if (cmd == "run") return run(a);
  if (cmd == "flash") return flash(a);
  if (cmd == "boot") return boot(a);
  if (cmd == "reset") return reset(a);
  if (cmd == "probe") {
    long long baud = 0;
    if (a.size() != 2 || !toNumber(a[1], baud)) return usage();
    // Gets the port's name rather than an open port, because the probe opens it twice, at two
    // rates.
    return probeCommand("flash810-board", a[0], baud);
  }
  return usage();
}
