/*
 * Turns a command line into the run of one command and an exit status. The arguments and the
 * listed environment variables are parsed first; help, version and a bad command line end the run
 * there. Otherwise the log mode is set and the command is given a function that chooses and opens
 * the port when called, not an open port. A fatal exit passes through the dispatch, which only
 * adds a line about an interrupt.
 */
#include "lpc8xx/run.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/failure.h"
#include "base/log.h"
#include "image/parts.h"
#include "link/entry.h"
#include "link/interrupt.h"
#include "link/target.h"
#include "lpc8xx/checksum.h"
#include "lpc8xx/cli.h"
#include "lpc8xx/commands.h"
#include "lpc8xx/session.h"
#include "lpc8xx/term.h"
#include "probe/probe.h"
#include "version.h"

namespace {

constexpr const char* program = "lpc8xx";

}  // namespace

int runCommand(const lpc8xxOptions& o, const portOpener& open) {
  const auto start = clockType::now();
  // Gets no port opener, and runs without the interrupt and ISP set-up that the commands below
  // share.
  if (o.command == "checksum") return checksumCommand(o);
  catchInterrupts();
  // No part is known yet, hence the null; chipSession sets this again once it has the part id.
  failureIspHold(holdIspPin(nullptr));
  try {
    if (o.command == "load") return loadCommand(o, open, start);
    if (o.command == "read") return readCommand(o, open, start);
    if (o.command == "erase") return eraseCommand(o, open, start);
    if (o.command == "go") return goCommand(o, open);
    if (o.command == "probe") return probeCommand(program, choosePort(o), o.baud);
    if (o.command == "term") return termCommand(o, open);
    // Any name not matched above runs as info, so a new command needs its own line before this
    // one.
    return infoCommand(o, open);
  } catch (const fatalExit& e) {
    if (e.signal != 0 && !terminalStarted()) {
      // What the command left, as its own account says, or as its failure scene does.
      const std::string left = e.leftWaiting.empty() ? failureLeftByInterrupt() : e.leftWaiting;
      logLinef("interrupted by %s: %s stopped part-way%s", interruptName(e.signal),
               o.command.c_str(), left.empty() ? "" : (": " + left).c_str());
    }
    throw;
  }
}

namespace {

int run(int argc, char** argv) {
  // With argc 0 the range is empty instead of starting past its end.
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  environment env;
  for (const std::string& name : lpc8xxVariables()) {
    // An unset variable gets no entry; one set to nothing is stored as an empty string.
    if (const char* value = std::getenv(name.c_str())) env[name] = value;
  }
  const lpc8xxParsed r = parseLpc8xx(args, env);
  if (r.help) {
    std::fputs(lpc8xxHelp(program).c_str(), stdout);
    return 0;
  }
  if (r.version) {
    std::printf("%s %s\n", program, projectVersion);
    return 0;
  }
  if (!r.error.empty()) {
    plainLine(std::string(program) + ": " + r.error);
    plainLine(lpc8xxUsage(program));
    return 2;
  }
  logMode mode;
  mode.transcript = r.opts.verbose;
  mode.timestamps = r.opts.verbose;
  mode.notes = !r.opts.quiet;
  logSetMode(mode);
  const lpc8xxOptions& o = r.opts;
  if (o.verbose && o.command != "checksum") logLine("settings: " + settingsText(o));
  return runCommand(o, [&o] {
    target t =
        newTarget(choosePort(o), o.baud,
                  o.port.empty() ? "the one USB serial adapter found, -p names another" : "");
    // Released is asserted on such a board, and the close must not drop them.
    if (o.wiring.inverted) t.p->keepLinesAtClose();
    return t;
  });
}

}  // namespace

int lpc8xxMain(int argc, char** argv) { return guardedMain(argc, argv, run); }
