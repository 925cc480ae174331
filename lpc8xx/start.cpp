#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/strfmt.h"
#include "image/image.h"
#include "image/parts.h"
#include "image/reset_stub.h"
#include "isp/fast.h"
#include "link/reset.h"
#include "link/target.h"
#include "lpc8xx/session.h"

namespace {

// The pin the boot ROM samples at reset for ISP entry, by part.
std::string ispPinOf(const partFacts& facts) { return ispPinText(facts.known); }

// G at addr; a refusal ends the run with what was done and how to start the program.
void runAt(chipSession& s, uint32_t addr, const std::string& done) {
  const std::string line = strfmt("G %u T", static_cast<unsigned>(addr));
  const ispStatus st = exchange(s.link(), line);
  if (st.ok()) return;
  const std::string pin = ispPinOf(s.facts());
  fatalf(
      "\"%s\" refused by the chip: %s: %sthe program was not started: reset the board with "
      "the ISP pin (%s) released to start it, or wire --reset-pin",
      line.c_str(), st.text().c_str(), done.empty() ? "" : (done + "; ").c_str(), pin.c_str());
}

// The program's reset handler, as G takes it: the reset vector without its Thumb bit.
uint32_t resetHandler(const std::vector<uint8_t>& table, const partFacts& facts,
                      const std::string& from) {
  const uint32_t vector = wordAt(table, 4);
  if ((vector & 1) == 0 || vector >= facts.flashSize) {
    fatalf(
        "%s reset vector is 0x%08x, no Thumb address in the %u-byte flash: there is no "
        "program to start; load one first (lpc8xx load FILE)",
        from.c_str(), static_cast<unsigned>(vector), static_cast<unsigned>(facts.flashSize));
  }
  return vector & ~1u;
}

void jumpToHandler(chipSession& s, const std::optional<std::vector<uint8_t>>& table,
                   const std::string& done) {
  std::vector<uint8_t> vectors;
  std::string from = "the image's";
  if (table) {
    vectors = *table;
  } else {
    vectors = readMemory(s.link(), 0, 8);
    from = "the flash's";
    if (bootRomVectors(vectors)) {
      fatal(
          "cannot start the program with G: the chip shows its boot ROM at 0x00-0x3F in ISP "
          "mode, so the program's reset handler cannot be read; start it with a reset (go "
          "without --go=jump), or reset the board with the ISP pin (" +
          ispPinOf(s.facts()) + ") released");
    }
  }
  const uint32_t addr = resetHandler(vectors, s.facts(), from);
  unlock(s.link());
  runAt(s, addr, done);
  logLinef(
      "started the program at 0x%08x with the boot ROM's G (--go=jump): its stack pointer is "
      "not loaded and its interrupts still go to the boot ROM; go without --go=jump starts it "
      "as a reset does",
      static_cast<unsigned>(addr));
}

// A system reset through the stub: the boot ROM then decides, as at power-up.
void resetThroughStub(chipSession& s, const std::optional<std::vector<uint8_t>>& table,
                      const std::string& done) {
  unlock(s.link());
  writeRam(s.link(), resetStubAddr, std::vector<uint8_t>(resetStub.begin(), resetStub.end()));
  runAt(s, resetStubAddr, done);
  const std::string pin = ispPinOf(s.facts());
  if (table && table->size() >= 32 && vectorSum(*table) != 0) {
    logLinef(
        "reset the chip through a stub in RAM, but the image's vector table checksum at 0x1C "
        "is not valid: the boot ROM stays in ISP mode");
    return;
  }
  if (s.wiring().isp) {
    logLinef(
        "reset the chip through a stub in RAM with the ISP line released: the boot ROM starts "
        "the program in its flash as at power-up");
    return;
  }
  logLinef(
      "reset the chip through a stub in RAM: the boot ROM starts the program in its flash as "
      "at power-up, unless the ISP pin (%s) is still held low, which keeps it in ISP mode",
      pin.c_str());
}

// The stub's wait and the boot ROM's start take a few milliseconds; a chip in ISP mode
// answers "?" within milliseconds too.
constexpr int restartMs = 200;

// Asked for (--go=check): whether the chip came back in ISP mode. The "?" goes to a chip
// that may be running its program, hence only on request.
void checkRestart(chipSession& s) {
  target& t = s.link().t;
  t.linesUntilQuiet(restartMs);  // what a starting program says is logged with -v
  transcriptLine("send: ?");
  t.send("?");
  const std::vector<std::string> lines = t.linesUntilQuiet(restartMs);
  if (std::any_of(lines.begin(), lines.end(), lineIs::endingIn("Synchronized"))) {
    fatalf(
        "the chip came back in ISP mode: it answers \"?\" with Synchronized, so at its reset "
        "the ISP pin (%s) was held low or the flash holds no valid vector table: release the "
        "pin (or load an image with a valid checksum) and run go again",
        ispPinOf(s.facts()).c_str());
  }
  logLine("nothing answers \"?\" after the reset: the chip has left ISP mode for its program");
}

}  // namespace

void startProgram(chipSession& s, const std::optional<std::vector<uint8_t>>& table, goMode how,
                  const std::string& done) {
  std::string err;
  if (s.wiring().reset) {
    if (!resetToRun(s.port(), s.wiring(), err)) linesFailed(err);
    logLinef("reset the chip with %s released: it starts the program in its flash",
             ispPinOf(s.facts()).c_str());
  } else if (how == goMode::jump) {
    return jumpToHandler(s, table, done);
  } else {
    resetThroughStub(s, table, done);
  }
  if (how == goMode::check) checkRestart(s);
}
