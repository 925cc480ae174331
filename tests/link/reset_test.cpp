#include "link/reset.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "fakes/fake_port.h"

namespace {

using line = serialPort::modemLine;
using clock_ = std::chrono::steady_clock;
constexpr line dtr = line::dtr;
constexpr line rts = line::rts;

// A change as the test expects it: which line, and asserted or not.
struct change {
  line l;
  bool asserted;
  bool operator==(const change& o) const { return l == o.l && asserted == o.asserted; }
};

std::string text(const std::vector<change>& cs) {
  std::string s;
  for (const auto& c : cs)
    s += std::string(c.l == dtr ? "DTR" : "RTS") + (c.asserted ? "+ " : "- ");
  return s;
}

std::vector<change> changes(const fakePort& p) {
  std::vector<change> out;
  for (const auto& c : p.lineChanges()) out.push_back({c.line, c.asserted});
  return out;
}

std::chrono::milliseconds between(const fakePort& p, size_t a, size_t b) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(p.lineChanges()[b].at -
                                                               p.lineChanges()[a].at);
}

resetWiring wiring(std::optional<line> reset, std::optional<line> isp, bool inverted) {
  resetWiring w;
  w.reset = reset;
  w.isp = isp;
  w.inverted = inverted;
  return w;
}

}  // namespace

// Entering ISP: the ISP line goes active first and stays so through the pulse and after
// it, until releaseIsp; RESET is held for the pulse and the chip is given its boot time
// before the call returns. Active is an asserted line unless the wiring is inverted.
TEST(enterIsp, drivesTheLinesInOrderWithTheirPolarityAndHoldsEachStepLongEnough) {
  struct ispCase {
    const char* what;
    resetWiring w;
    std::vector<change> enter;    // after enterIsp
    std::vector<change> release;  // added by releaseIsp
    bool pulsed;
  };
  const ispCase cases[] = {
      {"reset on DTR, ISP on RTS",
       wiring(dtr, rts, false),
       {{rts, true}, {dtr, true}, {dtr, false}},
       {{rts, false}},
       true},
      {"the other way round",
       wiring(rts, dtr, false),
       {{dtr, true}, {rts, true}, {rts, false}},
       {{dtr, false}},
       true},
      {"inverted",
       wiring(dtr, rts, true),
       {{rts, false}, {dtr, false}, {dtr, true}},
       {{rts, true}},
       true},
      {"reset only", wiring(dtr, std::nullopt, false), {{dtr, true}, {dtr, false}}, {}, true},
      {"ISP only", wiring(std::nullopt, rts, false), {{rts, true}}, {{rts, false}}, false},
      {"ISP only, inverted", wiring(std::nullopt, dtr, true), {{dtr, false}}, {{dtr, true}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fakePort p;
    std::string err;
    const auto start = clock_::now();
    ASSERT_TRUE(enterIsp(p, c.w, err)) << err;
    const auto returned = clock_::now();
    EXPECT_EQ(text(changes(p)), text(c.enter));
    if (c.pulsed) {
      const size_t n = p.lineChanges().size();
      EXPECT_GE(between(p, n - 2, n - 1), resetTiming.pulse);
      EXPECT_GE(returned - p.lineChanges().back().at, resetTiming.bootWait);
    } else {
      EXPECT_LT(returned - start, resetTiming.pulse);  // nothing to wait for
    }
    ASSERT_TRUE(releaseIsp(p, c.w, err)) << err;
    std::vector<change> all = c.enter;
    all.insert(all.end(), c.release.begin(), c.release.end());
    EXPECT_EQ(text(changes(p)), text(all));
  }
}

// Starting the program: the ISP line released before RESET rises, then a whole pulse.
TEST(resetToRun, releasesIspBeforeThePulse) {
  struct runCase {
    const char* what;
    resetWiring w;
    std::vector<change> expected;
  };
  const runCase cases[] = {
      {"plain", wiring(dtr, rts, false), {{rts, false}, {dtr, true}, {dtr, false}}},
      {"inverted", wiring(rts, dtr, true), {{dtr, true}, {rts, false}, {rts, true}}},
      {"reset only", wiring(rts, std::nullopt, false), {{rts, true}, {rts, false}}},
      {"ISP only: nothing restarts the chip", wiring(std::nullopt, dtr, false), {{dtr, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fakePort p;
    std::string err;
    ASSERT_TRUE(resetToRun(p, c.w, err)) << err;
    EXPECT_EQ(text(changes(p)), text(c.expected));
    if (c.w.reset) {
      const size_t n = p.lineChanges().size();
      EXPECT_GE(between(p, n - 2, n - 1), resetTiming.pulse);
    }
  }
}

// A line that cannot be driven stops the sequence at once with the port's reason; nothing
// after it is driven (a port that refuses one change would refuse taking it back).
TEST(enterIsp, stopsAtTheFirstLineThatFailsWithThePortsReason) {
  struct failCase {
    const char* what;
    line failing;
    std::vector<change> before;  // what was driven before the failure
  };
  const failCase cases[] = {
      {"the ISP line fails: RESET is never pulsed", rts, {}},
      {"the reset line fails after ISP went active", dtr, {{rts, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fakePort p;
    p.lineError = "assert line on fake0: it refuses";
    p.failLine = c.failing;
    std::string err;
    EXPECT_FALSE(enterIsp(p, wiring(dtr, rts, false), err));
    EXPECT_EQ(err, p.lineError);
    EXPECT_EQ(text(changes(p)), text(c.before));
  }
  fakePort p;
  p.lineError = "release line on fake0: it refuses";
  std::string err;
  EXPECT_FALSE(resetToRun(p, wiring(dtr, rts, false), err));
  EXPECT_EQ(err, p.lineError);
  EXPECT_TRUE(p.lineChanges().empty());
}

// One line cannot be both pins: refused before anything is driven.
TEST(enterIsp, refusesOneLineForBothPins) {
  fakePort p;
  std::string err;
  EXPECT_FALSE(enterIsp(p, wiring(rts, rts, false), err));
  EXPECT_EQ(err, "reset the chip through fake0: RTS cannot be wired to both RESET and the ISP pin");
  err.clear();
  EXPECT_FALSE(resetToRun(p, wiring(dtr, dtr, true), err));
  EXPECT_NE(err.find("DTR cannot be wired to both"), std::string::npos) << err;
  EXPECT_TRUE(p.lineChanges().empty());
}
