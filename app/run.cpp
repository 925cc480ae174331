#include "app/run.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "app/flags.h"
#include "base/log.h"
#include "base/readfile.h"
#include "base/strfmt.h"
#include "image/image.h"
#include "isp/isp.h"
#include "link/interrupt.h"
#include "link/target.h"

namespace {

// Far above the largest LPC8xx flash (64 KB), yet small enough that a wrong path such as
// /dev/zero or a disk image ends the run at once instead of filling the memory.
constexpr size_t maxImageBytes = size_t{16} << 20;

int usageError(const std::string& program, const std::string& error) {
  if (!error.empty()) plainLine(error);
  plainLine(usageText(program));
  return 2;
}

// The arguments after the image path, each quoted if it would not read as one word.
std::string extraArgs(const std::vector<std::string>& positional) {
  std::string out;
  for (size_t i = 1; i < positional.size(); ++i) {
    const std::string& a = positional[i];
    if (!out.empty()) out += ' ';
    const bool plain = !a.empty() && a.find_first_of(" \t\"") == std::string::npos;
    out += plain ? a : "\"" + a + "\"";
  }
  return out;
}

// What the dialogue did, for the closing line.
struct outcome {
  flashed written;
  bool verified = false;
  bool whole = true;  // every byte compared; false when 0x00-0x3F showed the boot ROM
};

// The whole dialogue with the chip; the port is released (and restored) on every way out.
outcome flashAndVerify(const options& opts, bool portGiven, const std::vector<uint8_t>& data) {
  // Outside Windows there is no COM1: a user who gave no -port needs to hear why that
  // name came up, and which ports there are.
  const std::string defaultNote =
      portGiven ? "" : opts.port + " is the default port, -port names another";
  target t = newTarget(opts.port, opts.baud, defaultNote);
  outcome o;
  o.written = flashWrite(t, data);
  o.verified = opts.verify;
  if (opts.verify) o.whole = flashVerify(t, data);
  return o;
}

std::string count(size_t n, const char* what) {
  return strfmt("%zu %s%s", n, what, n == 1 ? "" : "s");
}

// The line a user reads last: what went into the flash, whether it was checked, how long.
std::string summary(size_t size, const outcome& o, double seconds) {
  if (size == 0) return strfmt("wrote nothing: the image is empty, %.1f s", seconds);
  const std::string sectors = o.written.sectors == 1
                                  ? std::string("sector 0")
                                  : strfmt("sectors 0-%zu", o.written.sectors - 1);
  const char* check = !o.verified ? "not verified"
                      : o.whole   ? "verified"
                                  : "verified except 0x00-0x3F (the chip shows its boot ROM there)";
  return strfmt("wrote %s in %s, erased %s, %s, %.1f s", count(size, "byte").c_str(),
                count(o.written.blocks, "block").c_str(), sectors.c_str(), check, seconds);
}

}  // namespace

int run(int argc, const char* const* argv) {
  const auto start = std::chrono::steady_clock::now();
  const std::string program = argc > 0 && argv[0] != nullptr ? argv[0] : "flash810";
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const parsed r = parseOptions(args);
  if (r.help) return usageError(program, "");
  if (!r.error.empty()) return usageError(program, r.error);
  if (r.positional.empty()) return usageError(program, "missing the image file to write");

  const std::string& filename = r.positional.front();
  std::vector<uint8_t> data;
  std::string err;
  if (!readFile(filename, maxImageBytes, data, err)) fatal(err);
  // Options after the image path are not options; say so, or "-verify" there would
  // pass for a verified run.
  if (r.positional.size() > 1)
    logLine("ignoring arguments after the image path: " + extraArgs(r.positional));
  logLinef("binfile: %s, size: %zu bytes\n", filename.c_str(), data.size());
  // Refused before the port is opened: its bytes in flash could never run.
  if (const std::string why = notRawBinary(data); !why.empty()) fatal(why);
  // Written as it is all the same: the tool never patches a raw image.
  for (const std::string& finding : imageFindings(data)) logLine("warning: " + finding);

  catchInterrupts();
  outcome o;
  try {
    o = flashAndVerify(r.opts, r.portGiven, data);
  } catch (const fatalExit& e) {
    // The port has put its settings back by now.
    if (e.signal != 0) {
      logLinef(
          "interrupted by %s: the run stopped part-way, so the chip's flash may hold only part of "
          "the image",
          interruptName(e.signal));
    }
    throw;
  }
  // Said again where it is read: an ignored "-verify" must not pass for a verified run.
  if (r.positional.size() > 1)
    logLine("ignored arguments after the image path: " + extraArgs(r.positional));
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  logLine(summary(data.size(), o, took.count()));
  logLine("done!");
  return 0;
}
