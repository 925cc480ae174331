#include "app/run.h"

#include <cstdint>
#include <string>
#include <vector>

#include "app/flags.h"
#include "base/log.h"
#include "base/readfile.h"
#include "isp/isp.h"
#include "link/target.h"

namespace {

int usageError(const std::string& program, const std::string& error) {
  if (!error.empty()) plainLine(error);
  plainLine(usageText(program));
  return 2;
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
  if (!readFile(filename, data, err)) fatal(err);
  logLinef("binfile: %s, size: %zu bytes\n", filename.c_str(), data.size());

  target t = newTarget(r.opts.port, r.opts.baud);
  flashWrite(t, data);
  if (r.opts.verify) flashVerify(t, data);
  logLine("done!");
  return 0;
}
