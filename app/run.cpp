#include "app/run.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "app/flags.h"
#include "base/log.h"
#include "base/readfile.h"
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

// The whole dialogue with the chip; the port is released (and restored) on every way out.
void flashAndVerify(const options& opts, const std::vector<uint8_t>& data) {
  target t = newTarget(opts.port, opts.baud);
  flashWrite(t, data);
  if (opts.verify) flashVerify(t, data);
}

}  // namespace

int run(int argc, const char* const* argv) {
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

  catchInterrupts();
  try {
    flashAndVerify(r.opts, data);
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
  logLine("done!");
  return 0;
}
