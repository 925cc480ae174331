// lpc8xx's commands on a scripted port that has modem lines: when the reset and ISP lines
// move, against the dialogue.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fakes/fake_port.h"
#include "image/fixtures.h"
#include "lpc8xx/commands.h"
#include "support/files.h"
#include "support/tempdir.h"

using ::testing::ElementsAreArray;

namespace {

// A boot ROM that does the handshake and answers every command 0 (J with the LPC810's id,
// K, N and R with numbers and erased flash), echo on; W's data is taken in and echoed.
struct scriptedChip {
  size_t dataLeft = 0;
  std::vector<std::string> lines;
  std::string operator()(const std::string& w) {
    if (dataLeft > 0) {
      dataLeft -= w.size();
      return w;
    }
    if (w == "?") return "Synchronized\r\n";
    const std::string line = w.substr(0, w.size() - 2);
    lines.push_back(line);
    if (line == "Synchronized" || line == "12284") return w + "OK\r\n";
    if (line.rfind("W ", 0) == 0) dataLeft = std::stoul(line.substr(line.rfind(' ') + 1));
    if (line == "J") return w + "0\r\n33024\r\n";
    if (line == "K") return w + "0\r\n1\r\n0\r\n";
    if (line == "N") return w + "0\r\n1\r\n2\r\n3\r\n4\r\n";
    if (line.rfind("R ", 0) == 0) {
      return w + "0\r\n" + std::string(std::stoul(line.substr(line.rfind(' ') + 1)), '\xFF');
    }
    return w + "0\r\n";
  }
};

// The scripted port, with the adapter's lines: each change is recorded where it falls in
// the dialogue (after how many writes).
// The record outlives the port, which the command closes on its way out.
class wiredPort final : public serialPort {
 public:
  explicit wiredPort(std::vector<std::string>& changes)
      : serialPort("wired0", 115200), changes_(changes) {}
  ioResult read(uint8_t* buf, size_t n, int timeoutMs) override {
    return inner.read(buf, n, timeoutMs);
  }
  ioResult write(const uint8_t* buf, size_t n, int timeoutMs) override {
    return inner.write(buf, n, timeoutMs);
  }
  bool setLine(modemLine line, bool asserted, std::string&) override {
    changes_.push_back(std::string(line == modemLine::dtr ? "dtr" : "rts") +
                       (asserted ? " on" : " off") + " after " +
                       std::to_string(inner.writes().size()) + " writes");
    return true;
  }
  fakePort inner;

 private:
  std::vector<std::string>& changes_;
};

}  // namespace

TEST(lpc8xxWiring, ispEnteredBeforeTheDialogueAndResetToRunAfterIt) {
  tempDir dir("lpc8xx-wiring");
  ASSERT_TRUE(dir.made());
  writeAll(dir / "app.bin", fixture::str(fixture::program(256)));
  struct wiringCase {
    const char* what;
    std::vector<std::string> args;
    bool inverted;
    std::vector<std::string> changes;
  };
  const wiringCase cases[] = {
      // ISP line on, reset pulse, ISP line off once synchronised; then released, a pulse.
      {"load --go",
       {"load", "--go", dir / "app.bin"},
       false,
       {"rts on after 0 writes", "dtr on after 0 writes", "dtr off after 0 writes",
        "rts off after 3 writes", "rts off after 9 writes", "dtr on after 9 writes",
        "dtr off after 9 writes"}},
      // An inverting board: every level the other way round.
      {"go, inverted",
       {"go"},
       true,
       {"rts on after 0 writes", "dtr off after 0 writes", "dtr on after 0 writes"}},
      {"info: no reset to run",
       {"info"},
       false,
       {"rts on after 0 writes", "dtr on after 0 writes", "dtr off after 0 writes",
        "rts off after 3 writes"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    lpc8xxOptions o;
    o.command = c.args.front();
    o.args.assign(c.args.begin() + 1, c.args.end());
    o.go = std::find(c.args.begin(), c.args.end(), "--go") != c.args.end();
    if (o.go) o.args = {dir / "app.bin"};
    o.wiring.reset = serialPort::modemLine::dtr;
    o.wiring.isp = serialPort::modemLine::rts;
    o.wiring.inverted = c.inverted;
    scriptedChip chip;
    std::vector<std::string> changes;
    logCaptureStart();
    int status = -1;
    try {
      status = runCommand(o, [&] {
        auto p = std::make_unique<wiredPort>(changes);
        p->inner.onWrite = [&chip](const std::string& w) { return chip(w); };
        target t;
        t.p = std::move(p);
        t.answerTimeoutMs = 200;
        return t;
      });
    } catch (const fatalExit&) {
      ADD_FAILURE() << "the command failed";
    }
    const std::string log = logCaptureStop();
    EXPECT_EQ(status, 0) << log;
    EXPECT_THAT(changes, ElementsAreArray(c.changes)) << log;
    // A reset starts the program: no G.
    for (const std::string& l : chip.lines) EXPECT_NE(l.rfind("G ", 0), 0u) << l;
  }
}

// A chip that never answers: the run fails before the handshake, and on its way out lets
// the ISP line go, in the board's polarity, so that the next reset starts the program.
TEST(lpc8xxWiring, aFailedStartReleasesTheIspLine) {
  for (const bool inverted : {false, true}) {
    SCOPED_TRACE(inverted ? "inverted" : "not inverted");
    lpc8xxOptions o;
    o.command = "info";
    o.wiring.reset = serialPort::modemLine::dtr;
    o.wiring.isp = serialPort::modemLine::rts;
    o.wiring.inverted = inverted;
    std::vector<std::string> changes;
    logCaptureStart();
    EXPECT_THROW(runCommand(o,
                            [&] {
                              auto p = std::make_unique<wiredPort>(changes);
                              p->inner.onWrite = [](const std::string&) { return ""; };
                              target t;
                              t.p = std::move(p);
                              t.answerTimeoutMs = 100;
                              return t;
                            }),
                 fatalExit);
    const std::string log = logCaptureStop();
    ASSERT_FALSE(changes.empty()) << log;
    EXPECT_EQ(changes.front().substr(0, 7), inverted ? "rts off" : "rts on ") << log;
    EXPECT_EQ(changes.back().substr(0, 7), inverted ? "rts on " : "rts off") << log;
  }
}
