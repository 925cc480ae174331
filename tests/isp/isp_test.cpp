#include "isp/isp.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/strfmt.h"
#include "fakes/fake_port.h"
#include "link/interrupt.h"
#include "support/oracle.h"

using ::testing::ElementsAre;
using ::testing::EndsWith;

namespace {

// Just enough boot ROM to drive the ISP layer: the handshake, echo until "A 0",
// status 0 unless told otherwise, 64 raw bytes after W, and `readBack` for R.
struct scriptedChip {
  std::map<std::string, std::string> refuse;  // command line -> status it gets instead of 0
  std::string readBack;                       // what R returns, from address 0
  std::vector<std::string> lines;             // command lines received
  std::vector<std::string> blocks;            // W data received
  bool echo = true;
  bool inData = false;
  // How "?" is met: the usual answer; by a chip that an earlier run left synchronised (it
  // holds "?" as the start of a command line, echoed at once or, with lineEcho, with the
  // line); by one that answers "?" only late (its "Synchronized" comes after the J); by
  // silence; by an application printing a counter (`appLines` after "?", `appAfterJ` after
  // each line it gets) and ignoring what it is sent; or by a loopback plug.
  enum { fresh, stillSynced, late, silent, app, loopback } start = fresh;
  bool lineEcho = false;
  uint32_t partId = 33024;
  std::string appLines;
  std::vector<std::string> appAfterJ;
  std::string held;  // a command line begun with "?"
  // Answers to the first writes, one each, before the chip behaves as `start` says: the
  // states an earlier run can leave a chip in, written out byte for byte.
  std::vector<std::string> replies;

  std::string operator()(const std::string& w) {
    if (inData) {
      blocks.push_back(w);
      inData = false;
      return "";
    }
    if (!replies.empty()) {
      const std::string r = replies.front();
      replies.erase(replies.begin());
      return r;
    }
    if (start == silent) return "";
    if (start == loopback) return w;
    if (start == app) {
      if (w == "?" || appAfterJ.empty()) return w == "?" ? appLines : "";
      const std::string next = appAfterJ.front();
      appAfterJ.erase(appAfterJ.begin());
      return next;
    }
    if (w == "?") {
      if (start == fresh) return "Synchronized\r\n";
      if (start == stillSynced) held = "?";
      return start == stillSynced && echo && !lineEcho ? "?" : "";
    }
    if (start == late) {
      start = fresh;  // it answers the next "?" at once
      lines.push_back(w.substr(0, w.size() - 2));
      return "Synchronized\r\n";
    }
    if (!held.empty()) {
      const std::string line = held + w.substr(0, w.size() - 2);
      held.clear();
      lines.push_back(line);
      if (!echo) return "1\r\n";
      return (lineEcho ? line : w.substr(0, w.size() - 2)) + "\r\n1\r\n";
    }
    const std::string line = w.substr(0, w.size() - 2);
    lines.push_back(line);
    if (line == "Synchronized" || line == "12284") return line + "\r\nOK\r\n";
    std::string answer = echo ? line + "\r\n" : "";
    if (line == "A 0") echo = false;
    const auto r = refuse.find(line);
    if (r != refuse.end()) return answer + r->second + "\r\n";
    answer += "0\r\n";
    if (line[0] == 'W') inData = true;
    if (line == "J") answer += std::to_string(partId) + "\r\n";
    if (line[0] == 'R') {
      const size_t addr = std::stoul(line.substr(2));
      answer += readBack.substr(addr, 64);
    }
    return answer;
  }
  std::vector<std::string> commands() const {  // the lines after the handshake
    return std::vector<std::string>(lines.begin() + 3, lines.end());
  }
  std::vector<std::string> wire;  // everything written, "?" and the probe's "J" lines included
  std::string record(const std::string& w) {
    wire.push_back(w);
    return (*this)(w);
  }
};

std::vector<uint8_t> image(size_t n) {
  std::vector<uint8_t> data(n);
  for (size_t i = 0; i < n; ++i) data[i] = static_cast<uint8_t>(i * 7 + 0x0D);
  return data;
}

struct ispFixture : fakeTarget {
  ispFixture() {
    fake->onWrite = [this](const std::string& w) { return chip(w); };
  }
  scriptedChip chip;
};

}  // namespace

// The block and sector plan by image size: each block staged with its image bytes (the
// last one filled up with zeros and still copied as 64), each sector the image reaches
// prepared and erased once, before its first copy and after that block is staged, and no
// other sector touched.
TEST(flashWrite, blocksAndSectorsByImageSize) {
  struct sizeCase {
    size_t size;
    size_t blocks;
    std::vector<std::string> erases;
    size_t commands;                // after the handshake, the unlock included
    std::vector<std::string> tail;  // the last commands, in order
  };
  const sizeCase cases[] = {
      {0, 0, {}, 1, {"U 31705"}},
      {100, 2, {"E 0 0"}, 9,
       {"U 31705", "W 268436224 64", "P 0 0", "E 0 0", "P 0 0", "C 0 268436224 64",
        "W 268436224 64", "P 0 0", "C 64 268436224 64"}},
      {1024, 16, {"E 0 0"}, 51, {"W 268436224 64", "P 0 0", "C 960 268436224 64"}},
      {1100, 18, {"E 0 0", "E 1 1"}, 59,
       {"C 960 268436224 64", "W 268436224 64", "P 1 1", "E 1 1", "P 1 1",
        "C 1024 268436224 64", "W 268436224 64", "P 1 1", "C 1088 268436224 64"}},
  };
  std::string handshake;
  for (const auto& l : expectedHandshake()) handshake += l + "\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " bytes");
    ispFixture f;
    const std::vector<uint8_t> data = image(c.size);
    const flashed done = flashWrite(f.t, data);
    EXPECT_EQ(done.blocks, c.blocks);
    EXPECT_EQ(done.sectors, c.erases.size());
    EXPECT_EQ(f.fake->writes()[0].bytes, "?");
    EXPECT_THAT(std::vector<std::string>(f.chip.lines.begin(), f.chip.lines.begin() + 3),
                ElementsAre("Synchronized", "12284", "A 0"));
    const std::vector<std::string> cmds = f.chip.commands();
    ASSERT_EQ(cmds.size(), c.commands);
    EXPECT_EQ(std::vector<std::string>(cmds.end() - static_cast<std::ptrdiff_t>(c.tail.size()),
                                       cmds.end()),
              c.tail);
    std::vector<std::string> erases;
    for (const auto& l : cmds) {
      if (l[0] == 'E') erases.push_back(l);
      // Only a sector that was erased is ever prepared.
      if (l[0] == 'P') {
        EXPECT_NE(std::find(c.erases.begin(), c.erases.end(), "E" + l.substr(1)), c.erases.end())
            << l;
      }
    }
    EXPECT_EQ(erases, c.erases);
    ASSERT_EQ(f.chip.blocks.size(), c.blocks);
    for (size_t b = 0; b < c.blocks; ++b) {
      std::string block(data.begin() + static_cast<std::ptrdiff_t>(b * 64),
                        data.begin() + static_cast<std::ptrdiff_t>(std::min(c.size, b * 64 + 64)));
      block.resize(64, '\0');
      EXPECT_EQ(f.chip.blocks[b], block) << "block " << b;
    }
    // Echo is off after "A 0": every command after it is one sent line and its status.
    std::string dialogue = handshake;
    for (const auto& l : cmds) dialogue += "send: " + l + "<CR><LF>\nrecv: 0<CR><LF>[0]\n";
    EXPECT_EQ(f.log(), dialogue);
  }
}

// "?" unanswered: only the boot ROM's whole "?J" / "J" exchange with a known part id skips
// the handshake; a late "Synchronized" starts it over; anything else ends the run before a
// single command that could write, saying what answers is not the boot ROM.
TEST(sync, provesTheBootRomBeforeSkippingTheHandshake) {
  struct probeCase {
    const char* what;
    std::function<void(scriptedChip&)> arrange;
    std::vector<std::string> wire;
    std::string log;  // the whole log; for a failure, its last line is `fatal`
    std::string fatal;
  };
  const std::string askTwice = "send: ?\nsend: J<CR><LF>\n";
  const auto skipped = [](const char* id, const char* name) {
    return strfmt("the chip is still synchronized from an earlier run (part id %s, %s)\n", id,
                  name);
  };
  const auto notRom = [](const std::string& why) {
    return "something answers on fake0, but not as the boot ROM does (" + why +
           "): reset the chip into ISP mode (hold its ISP pin low while resetting it: PIO0_1 on "
           "the LPC810, PIO0_12 on the LPC811/812/82x); it may be "
           "running its own program\n";
  };
  const std::string echoedProbe =
      askTwice + "recv: ?J<CR><LF>[?J]\nrecv: 1<CR><LF>[1]\nsend: J<CR><LF>\nrecv: J<CR><LF>[J]\n";
  const std::vector<std::string> proved = {"?", "J\r\n", "J\r\n", "A 0\r\n"};
  const probeCase cases[] = {
      {"still synchronized, echo off, an LPC812",
       [](scriptedChip& c) {
         c.start = scriptedChip::stillSynced;
         c.echo = false;
         c.partId = 33058;
       },
       proved,
       askTwice +
           "recv: 1<CR><LF>[1]\nsend: J<CR><LF>\nrecv: 0<CR><LF>[0]\n"
           "recv: 33058<CR><LF>[33058]\n" +
           skipped("33058", "LPC812M101JDH20") + "send: A 0<CR><LF>\nrecv: 0<CR><LF>[0]\n",
       ""},
      {"still synchronized, echo on, each byte echoed as it comes",
       [](scriptedChip& c) { c.start = scriptedChip::stillSynced; }, proved,
       echoedProbe + "recv: 0<CR><LF>[0]\nrecv: 33024<CR><LF>[33024]\n" +
           skipped("33024", "LPC810M021FN8") +
           "send: A 0<CR><LF>\nrecv: A 0<CR><LF>[A 0]\nrecv: 0<CR><LF>[0]\n",
       ""},
      {"still synchronized, echo on, the line echoed when it ends",
       [](scriptedChip& c) {
         c.start = scriptedChip::stillSynced;
         c.lineEcho = true;
       },
       proved,
       echoedProbe + "recv: 0<CR><LF>[0]\nrecv: 33024<CR><LF>[33024]\n" +
           skipped("33024", "LPC810M021FN8") +
           "send: A 0<CR><LF>\nrecv: A 0<CR><LF>[A 0]\nrecv: 0<CR><LF>[0]\n",
       ""},
      // Any id will do: the exchange is the proof, and a part we do not know is still one.
      {"the exchange, with an id of no part we know",
       [](scriptedChip& c) {
         c.start = scriptedChip::stillSynced;
         c.partId = 4660;
       },
       proved,
       echoedProbe + "recv: 0<CR><LF>[0]\nrecv: 4660<CR><LF>[4660]\n" +
           skipped("4660", "unknown part") +
           "send: A 0<CR><LF>\nrecv: A 0<CR><LF>[A 0]\nrecv: 0<CR><LF>[0]\n",
       ""},
      // The states a stopped run leaves: the first "J" may earn any status line, or
      // nothing, or the echo alone; the second one's 0 and part id are the proof.
      {"a command line left unended, echo off: \"P 0 0?J\" earns 12",
       [](scriptedChip& c) {
         c.echo = false;
         c.replies = {"", "12\r\n", "0\r\n33024\r\n"};
       },
       proved,
       askTwice +
           "recv: 12<CR><LF>[12]\nsend: J<CR><LF>\nrecv: 0<CR><LF>[0]\n"
           "recv: 33024<CR><LF>[33024]\n" +
           skipped("33024", "LPC810M021FN8") + "send: A 0<CR><LF>\nrecv: 0<CR><LF>[0]\n",
       ""},
      {"a W one byte short: \"?\" is its last byte, \"J\" a command",
       [](scriptedChip& c) {
         c.echo = false;
         c.replies = {"", "0\r\n33024\r\n", "0\r\n33024\r\n"};
       },
       proved,
       askTwice +
           "recv: 0<CR><LF>[0]\nrecv: 33024<CR><LF>[33024]\nsend: J<CR><LF>\n"
           "recv: 0<CR><LF>[0]\nrecv: 33024<CR><LF>[33024]\n" +
           skipped("33024", "LPC810M021FN8") + "send: A 0<CR><LF>\nrecv: 0<CR><LF>[0]\n",
       ""},
      {"a W two bytes short: \"?J\" is taken as data, nothing answers",
       [](scriptedChip& c) {
         c.echo = false;
         c.replies = {"", "", "0\r\n33024\r\n"};
       },
       proved,
       askTwice + "send: J<CR><LF>\nrecv: 0<CR><LF>[0]\nrecv: 33024<CR><LF>[33024]\n" +
           skipped("33024", "LPC810M021FN8") + "send: A 0<CR><LF>\nrecv: 0<CR><LF>[0]\n",
       ""},
      {"a handshake cut short: \"?J\" sent back, no status, then \"?\" answered",
       [](scriptedChip& c) {
         c.replies = {"?", "J\r\n"};
       },
       {"?", "J\r\n", "?", "Synchronized\r\n", "12284\r\n", "A 0\r\n"},
       askTwice + "recv: ?J<CR><LF>[?J]\n"
                  "the chip sent back \"?J\" and no status line: it waits for \"?\" again (a "
                  "handshake cut short); starting over\n"
                  "send: ?\nrecv: Synchronized<CR><LF>[Synchronized]\n"
                  "send: Synchronized<CR><LF>\nrecv: Synchronized<CR><LF>[Synchronized]\n"
                  "recv: OK<CR><LF>[OK]\nsend: 12284<CR><LF>\nrecv: 12284<CR><LF>[12284]\n"
                  "recv: OK<CR><LF>[OK]\nsend: A 0<CR><LF>\nrecv: A 0<CR><LF>[A 0]\n"
                  "recv: 0<CR><LF>[0]\n",
       ""},
      {"Synchronized only after the J",
       [](scriptedChip& c) { c.start = scriptedChip::late; },
       {"?", "J\r\n", "?", "Synchronized\r\n", "12284\r\n", "A 0\r\n"},
       askTwice + "recv: Synchronized<CR><LF>[Synchronized]\n"
                  "the chip answered \"?\" late and took \"J\" for a wrong answer; starting over\n"
                  "send: ?\nrecv: Synchronized<CR><LF>[Synchronized]\n"
                  "send: Synchronized<CR><LF>\nrecv: Synchronized<CR><LF>[Synchronized]\n"
                  "recv: OK<CR><LF>[OK]\nsend: 12284<CR><LF>\nrecv: 12284<CR><LF>[12284]\n"
                  "recv: OK<CR><LF>[OK]\nsend: A 0<CR><LF>\nrecv: A 0<CR><LF>[A 0]\n"
                  "recv: 0<CR><LF>[0]\n",
       ""},
      {"silent",
       [](scriptedChip& c) { c.start = scriptedChip::silent; },
       {"?", "J\r\n", "J\r\n"},
       askTwice + "send: J<CR><LF>\n",
       "timeout on fake0 after 0.2 s: no \"Synchronized\" from the chip, nor an answer to \"J\"; "
       "reset the chip into ISP mode (hold its ISP pin low while resetting it: PIO0_1 on the "
       "LPC810, PIO0_12 on the LPC811/812/82x), and check the port, "
       "the baud rate, the wiring (TXD and RXD) and that no other program is reading the port\n"},
      // More lines than any answer of the boot ROM holds: no earlier run's leftover.
      {"an application printing a counter",
       [](scriptedChip& c) {
         c.start = scriptedChip::app;
         c.appLines = "0\r\n1\r\n2\r\n3\r\n4\r\n5\r\n";
       },
       {"?"},
       "send: ?\nrecv: 0<CR><LF>[0]\nrecv: 1<CR><LF>[1]\nrecv: 2<CR><LF>[2]\nrecv: 3<CR><LF>[3]\n"
       "recv: 4<CR><LF>[4]\nrecv: 5<CR><LF>[5]\n",
       notRom("6 lines came, and no \"Synchronized\"")},
      {"an application printing a word",
       [](scriptedChip& c) {
         c.start = scriptedChip::app;
         c.appLines = "hello\r\n";
       },
       {"?"},
       "send: ?\nrecv: hello<CR><LF>[hello]\n",
       notRom("1 line came, and no \"Synchronized\"")},
      // The status line of an earlier run's last command, unread when that run stopped,
      // comes before anything else: it is no reason to call the chip something else.
      {"an earlier run's last status line, then still synchronized",
       [](scriptedChip& c) {
         c.echo = false;
         c.replies = {"0\r\n", "1\r\n", "0\r\n33024\r\n"};
       },
       proved,
       "send: ?\nrecv: 0<CR><LF>[0]\nsend: J<CR><LF>\nrecv: 1<CR><LF>[1]\nsend: J<CR><LF>\n"
       "recv: 0<CR><LF>[0]\nrecv: 33024<CR><LF>[33024]\n" +
           skipped("33024", "LPC810M021FN8") + "send: A 0<CR><LF>\nrecv: 0<CR><LF>[0]\n",
       ""},
      {"an application printing 0 now and then",
       [](scriptedChip& c) {
         c.start = scriptedChip::app;
         c.appAfterJ = {"0\r\n"};
       },
       {"?", "J\r\n", "J\r\n"},
       askTwice + "recv: 0<CR><LF>[0]\nsend: J<CR><LF>\n",
       notRom("no status line came for \"J\"")},
      {"an application printing a word after \"J\"",
       [](scriptedChip& c) {
         c.start = scriptedChip::app;
         c.appAfterJ = {"ok\r\n"};
       },
       {"?", "J\r\n"},
       askTwice + "recv: ok<CR><LF>[ok]\n",
       notRom("\"ok\" came where the boot ROM answers \"?J\" with a status line")},
      {"an application counting 1, 2",
       [](scriptedChip& c) {
         c.start = scriptedChip::app;
         c.appAfterJ = {"1\r\n", "2\r\n"};
       },
       {"?", "J\r\n", "J\r\n"},
       askTwice + "recv: 1<CR><LF>[1]\nsend: J<CR><LF>\nrecv: 2<CR><LF>[2]\n",
       notRom("\"2\" came where the boot ROM sends \"0\"")},
      // Indistinguishable from a boot ROM of an unknown part, so far: the first command
      // after it gets no answer, and the run ends before anything is written.
      {"an application printing 1, then 0 and a number",
       [](scriptedChip& c) {
         c.start = scriptedChip::app;
         c.appAfterJ = {"1\r\n", "0\r\n7\r\n"};
       },
       {"?", "J\r\n", "J\r\n", "A 0\r\n"},
       askTwice + "recv: 1<CR><LF>[1]\nsend: J<CR><LF>\nrecv: 0<CR><LF>[0]\nrecv: 7<CR><LF>[7]\n" +
           skipped("7", "unknown part") + "send: A 0<CR><LF>\n",
       "timeout on fake0 after 0.2 s: no status line for \"A 0\"\n"},
      {"bytes without a line end",
       [](scriptedChip& c) {
         c.start = scriptedChip::app;
         c.appLines = "0";
       },
       {"?"},
       "send: ?\nrecv: 0[0]\n",
       notRom("it sent bytes without a line end")},
      // A chip found waiting for "?" gets the whole answer time for it, and no "J".
      {"a loopback plug",
       [](scriptedChip& c) { c.start = scriptedChip::loopback; },
       {"?", "J\r\n", "?"},
       askTwice + "recv: ?J<CR><LF>[?J]\n"
                  "the chip sent back \"?J\" and no status line: it waits for \"?\" again (a "
                  "handshake cut short); starting over\n"
                  "send: ?\nrecv: ?[?]\n",
       "fake0 sends back every byte it is sent (TXD looped to RXD, or a terminal with echo on): "
       "no chip answers there; check the port and the wiring\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ispFixture f;
    c.arrange(f.chip);
    f.fake->onWrite = [&f](const std::string& w) { return f.chip.record(w); };
    if (c.fatal.empty()) {
      EXPECT_NO_THROW(sync(f.t)) << f.log();
    } else {
      EXPECT_THROW(sync(f.t), fatalExit);
    }
    EXPECT_EQ(f.chip.wire, c.wire);
    EXPECT_EQ(f.log(), c.log + c.fatal);
  }
}

// A status line after the last answer means the answers had slipped by one: the run fails
// naming it, even though every status it saw was 0. It may come at once, or held back for
// a while as a USB adapter holds bytes (an FTDI chip up to 16 ms): the device sends it
// 10 ms after the last command went out.
TEST(flashWrite, aStatusLineAfterTheLastAnswerEndsTheRun) {
  using std::chrono::milliseconds;
  for (const milliseconds late : {milliseconds(0), milliseconds(10)}) {
    SCOPED_TRACE(std::to_string(late.count()) + " ms after the copy");
    ispFixture f;
    f.fake->onWrite = [&f, late](const std::string& w) {
      std::string answer = f.chip(w);
      if (w == "C 64 268436224 64\r\n") {
        f.fake->feed(answer);  // the copy's own answer, "0"
        f.fake->feedAfter(late, "9\r\n");
        answer.clear();
      }
      return answer;
    };
    EXPECT_THROW(flashWrite(f.t, image(100)), fatalExit);
    EXPECT_THAT(f.log(),
                EndsWith("send: C 64 268436224 64<CR><LF>\nrecv: 0<CR><LF>[0]\n"
                         "recv: 9<CR><LF>[9]\nafter \"C 64 268436224 64\" had its answer the "
                         "chip sent another status line, 9 "
                         "SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION: its answers were one "
                         "command behind (an extra status line earlier passed for an "
                         "answer), so a refusal may have gone unnoticed and the flash may "
                         "not hold the image\n"));
  }
}

TEST(flashWrite, unlockFallsBackToTheBootRomCode) {
  struct unlockCase {
    std::map<std::string, std::string> refuse;
    std::vector<std::string> unlocks;
    std::string fatalTail;  // the log's last lines; empty when the run goes on
  };
  const unlockCase cases[] = {
      {{}, {"U 31705"}, ""},
      {{{"U 31705", "16"}}, {"U 31705", "U 23130"}, ""},
      {{{"U 31705", "16"}, {"U 23130", "16"}},
       {"U 31705", "U 23130"},
       "send: U 23130<CR><LF>\nrecv: 16<CR><LF>[16]\n"
       "\"U 23130\" refused by the chip: 16 INVALID_CODE\n"},
      {{{"U 31705", "19"}},
       {"U 31705"},
       "send: U 31705<CR><LF>\nrecv: 19<CR><LF>[19]\n"
       "\"U 31705\" refused by the chip: 19 CODE_READ_PROTECTION_ENABLED\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.unlocks.back());
    ispFixture f;
    f.chip.refuse = c.refuse;
    if (c.fatalTail.empty()) {
      flashWrite(f.t, image(64));
    } else {
      EXPECT_THROW(flashWrite(f.t, image(64)), fatalExit);
      EXPECT_THAT(f.log(), EndsWith(c.fatalTail));
    }
    std::vector<std::string> unlocks;
    for (const auto& l : f.chip.lines) {
      if (l[0] == 'U') unlocks.push_back(l);
    }
    EXPECT_EQ(unlocks, c.unlocks);
  }
}

TEST(cmd, aNumberOtherThanZeroIsARefusalNamedByItsCode) {
  struct refusalCase {
    std::string status;
    std::string fatalLine;
  };
  const refusalCase cases[] = {
      {"1", "\"P 4 4\" refused by the chip: 1 INVALID_COMMAND\n"},
      {"7", "\"P 4 4\" refused by the chip: 7 INVALID_SECTOR\n"},
      {"15", "\"P 4 4\" refused by the chip: 15 CMD_LOCKED\n"},
      {"42", "\"P 4 4\" refused by the chip: 42 UNKNOWN\n"},
      {"123456789012345678901234567890",
       "\"P 4 4\" refused by the chip: 123456789012345678901234567890 UNKNOWN\n"},
      // One more than an unsigned long holds on Windows (2^32) and on Linux (2^64): taken
      // modulo, either would read as 0, a success.
      {"4294967296", "\"P 4 4\" refused by the chip: 4294967296 UNKNOWN\n"},
      {"18446744073709551616", "\"P 4 4\" refused by the chip: 18446744073709551616 UNKNOWN\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    fakeTarget f;
    f.fake->onWrite = [&](const std::string&) { return "P 4 4\r\nnoise\r\n" + c.status + "\r\n"; };
    EXPECT_THROW(cmd(f.t, "P %d %d", 4, 4), fatalExit);
    EXPECT_THAT(f.log(), EndsWith(c.fatalLine));
  }
}

// A refusal of any command of the programming ends the run naming that command and its
// code, never a later one.
TEST(flashWrite, aRefusedCommandEndsTheRunNamingIt) {
  struct refusedCase {
    std::string line;
    std::string status;
    size_t size;  // of the image
    std::string fatalLine;
    uint32_t partId = 0;  // when set, the chip's; an image over 4 KB needs a part that holds it
  };
  const refusedCase cases[] = {
      {"W 268436224 64", "19", 100,
       "\"W 268436224 64\" refused by the chip: 19 CODE_READ_PROTECTION_ENABLED\n"},
      {"P 0 0", "11", 100, "\"P 0 0\" refused by the chip: 11 BUSY\n"},
      {"E 0 0", "15", 100, "\"E 0 0\" refused by the chip: 15 CMD_LOCKED\n"},
      {"C 0 268436224 64", "9", 100,
       "\"C 0 268436224 64\" refused by the chip: 9 SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION\n"},
      {"C 4096 268436224 64", "7", 4097,
       "\"C 4096 268436224 64\" refused by the chip: 7 INVALID_SECTOR\n", 33058},  // LPC812
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    ispFixture f;
    if (c.partId != 0) f.chip.partId = c.partId;
    f.chip.refuse = {{c.line, c.status}};
    EXPECT_THROW(flashWrite(f.t, image(c.size)), fatalExit);
    EXPECT_THAT(f.log(), EndsWith("send: " + c.line + "<CR><LF>\nrecv: " + c.status + "<CR><LF>[" +
                                  c.status + "]\n" + c.fatalLine));
    EXPECT_EQ(f.chip.commands().back(), c.line);
  }
}

// Up to the LPC810's 4 KB the dialogue is as it always was. A larger image is measured
// against the part's flash right after the unlock, before anything is erased.
TEST(flashWrite, anImageOverFourKilobytesMustFitThePartsFlash) {
  struct sizeCase {
    size_t size;
    uint32_t partId;
    std::vector<std::string> firstCommands;
    std::string fatal;  // the last log line; empty when the image is written
  };
  const sizeCase cases[] = {
      {4096, 33024, {"U 31705", "W 268436224 64"}, ""},
      {4097,
       33024,
       {"U 31705", "J"},
       "the image is 4097 bytes, larger than the 4096-byte flash of the LPC810M021FN8 (part id "
       "33024): nothing was erased or written\n"},
      {32769,
       33346,
       {"U 31705", "J"},
       "the image is 32769 bytes, larger than the 32768-byte flash of the LPC824M201JDH20 (part "
       "id 33346): nothing was erased or written\n"},
      {5000, 33058, {"U 31705", "J", "W 268436224 64"}, ""},
      {5000,
       4660,
       {"U 31705", "J"},
       "the chip's part id 4660 is none of the LPC81x/LPC82x parts, so its flash size is "
       "unknown: the 5000-byte image was not written, nothing was erased\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " bytes, part id " + std::to_string(c.partId));
    ispFixture f;
    f.chip.partId = c.partId;
    if (c.fatal.empty()) {
      flashWrite(f.t, image(c.size));
      EXPECT_EQ(f.chip.blocks.size(), (c.size + 63) / 64);
    } else {
      EXPECT_THROW(flashWrite(f.t, image(c.size)), fatalExit);
      EXPECT_THAT(f.log(), EndsWith(c.fatal));
      EXPECT_EQ(f.chip.commands(), c.firstCommands);
      continue;
    }
    const auto cmds = f.chip.commands();
    ASSERT_GE(cmds.size(), c.firstCommands.size());
    EXPECT_EQ(std::vector<std::string>(cmds.begin(), cmds.begin() + c.firstCommands.size()),
              c.firstCommands);
  }
}

TEST(flashVerify, comparesOnlyTheImageBytesOfEachBlock) {
  struct verifyCase {
    const char* what;
    size_t flip;  // flash byte that reads back wrong
    bool fails;
    size_t reads;
  };
  const verifyCase cases[] = {
      {"first byte", 0, true, 1},
      {"last image byte", 99, true, 2},
      {"first fill byte past the end", 100, false, 2},
      {"last fill byte", 127, false, 2},
  };
  const std::vector<uint8_t> data = image(100);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ispFixture f;
    f.chip.echo = false;
    f.chip.lines = {"", "", ""};  // no handshake here: commands() starts at once
    f.chip.readBack = std::string(data.begin(), data.end()) + std::string(28, '\0');
    f.chip.readBack[c.flip] = static_cast<char>(f.chip.readBack[c.flip] ^ 0x40);
    if (c.fails) {
      EXPECT_THROW(flashVerify(f.t, data), fatalExit);
      EXPECT_THAT(f.log(),
                  EndsWith(strfmt("\nverify: flash 0x%08zx holds 0x%02x, the image has 0x%02x\n"
                                  "verify error\n",
                                  c.flip, data[c.flip] ^ 0x40, data[c.flip])));
    } else {
      flashVerify(f.t, data);
    }
    EXPECT_EQ(f.chip.commands().size(), c.reads);
    EXPECT_EQ(f.chip.commands().back(), "R " + std::to_string(c.flip / 64 * 64) + " 64");
  }
}

TEST(flashVerify, emptyImageReadsNothing) {
  ispFixture f;
  flashVerify(f.t, {});
  EXPECT_TRUE(f.fake->writes().empty());
}

// Some parts show their boot ROM's vector table at flash 0-63 in ISP mode: recognised
// by its reset vector (odd, in the boot ROM) and skipped with a line; any other
// difference in that block, or past it, still fails, the same table at 0x40 too.
TEST(flashVerify, toleratesOnlyTheBootRomsVectorTableAtAddressZero) {
  const std::string bootTable = [] {
    std::string t(64, '\0');
    const uint32_t words[] = {0x10000400, 0x1FFF0EF9, 0x1FFF0F01, 0x1FFF0F01};
    for (size_t w = 0; w < 4; ++w) {
      for (size_t b = 0; b < 4; ++b) t[w * 4 + b] = static_cast<char>(words[w] >> (8 * b));
    }
    return t;
  }();
  struct remapCase {
    const char* what;
    std::string block0;  // what R 0 64 returns; the rest reads back as programmed
    size_t flip;         // another flash byte that reads back wrong, or 0 for none
    bool selfPointing;   // the image's own reset vector lies in the boot ROM
    bool skipsBlock0;
    bool fails;
    bool tableAt64 = false;  // R 64 64 shows the table from its reset vector on
  };
  const std::string skipped =
      "verify: flash 0x00-0x3F cannot be read back in ISP mode (the chip shows its boot ROM "
      "there), so it was not verified\n";
  const remapCase cases[] = {
      {"boot ROM table", bootTable, 0, false, true, false},
      {"boot ROM table and a bad byte at 70", bootTable, 70, false, true, true},
      {"even reset vector",
       bootTable.substr(0, 4) + std::string("\xF8\x0E\xFF\x1F", 4) + bootTable.substr(8), 0, false,
       false, true},
      {"odd reset vector just below the boot ROM, 0x1FFEFFF9",
       bootTable.substr(0, 4) + std::string("\xF9\xFF\xFE\x1F", 4) + bootTable.substr(8), 0, false,
       false, true},
      {"image that points into the boot ROM itself", bootTable, 0, true, false, true},
      {"the table at 0x40", "", 0, false, false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> data = image(100);
    if (c.selfPointing) std::copy(bootTable.begin() + 4, bootTable.begin() + 8, data.begin() + 4);
    ispFixture f;
    f.chip.echo = false;
    f.chip.lines = {"", "", ""};
    f.chip.readBack = c.block0.empty() ? std::string(data.begin(), data.begin() + 64) : c.block0;
    f.chip.readBack += std::string(data.begin() + 64, data.end()) + std::string(28, '\0');
    if (c.tableAt64) f.chip.readBack.replace(68, 60, bootTable.substr(4));
    if (c.flip != 0) f.chip.readBack[c.flip] = static_cast<char>(f.chip.readBack[c.flip] ^ 1);
    if (c.fails) {
      EXPECT_THROW(flashVerify(f.t, data), fatalExit);
      const size_t at = c.skipsBlock0 ? c.flip : c.tableAt64 ? 0x44 : 0;
      EXPECT_THAT(f.log(),
                  EndsWith(strfmt("verify: flash 0x%08zx holds 0x%02x, the image has "
                                  "0x%02x\nverify error\n",
                                  at, static_cast<uint8_t>(f.chip.readBack[at]), data[at])));
    } else {
      flashVerify(f.t, data);
      EXPECT_THAT(f.chip.commands(), ElementsAre("R 0 64", "R 64 64"));
    }
    EXPECT_EQ(f.log().find(skipped) != std::string::npos, c.skipsBlock0);
  }
}

// A fresh chip's "Synchronized" in two pieces with a pause inside the answer time-out (an
// adapter or a loaded host can split it): the start of the line is waited for, not taken
// for bytes without a line end. One that never ends times out saying what came.
TEST(sync, aSynchronizedLineInTwoPiecesIsWaitedFor) {
  struct splitCase {
    const char* what;
    std::string rest;  // what comes after the pause
    std::string logTail;
  };
  std::string handshake;
  for (const auto& l : expectedHandshake()) handshake += l + "\n";
  const splitCase cases[] = {
      {"the rest comes", "onized\r\n", handshake},
      {"the rest never comes", "",
       "send: ?\ntimeout on fake0 after 1.0 s: no \"Synchronized\" from the chip (then "
       "\"Synchr\" without a line end); reset the chip into ISP mode (hold its ISP pin low while "
       "resetting it: PIO0_1 on the LPC810, PIO0_12 on the LPC811/812/82x), and check the port, "
       "the baud rate, the wiring (TXD and RXD) and that no "
       "other program is reading the port\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ispFixture f;
    f.t.answerTimeoutMs = 1000;  // the pause is longer than the quiet gap, shorter than this
    f.fake->onWrite = [&f, &c](const std::string& w) {
      if (w != "?") return f.chip.record(w);
      f.chip.wire.push_back(w);
      f.fake->feed("Synchr");
      f.fake->feedPause(600);
      if (!c.rest.empty()) f.fake->feed(c.rest);
      return std::string();
    };
    if (c.rest.empty()) {
      EXPECT_THROW(sync(f.t), fatalExit);
    } else {
      EXPECT_NO_THROW(sync(f.t)) << f.log();
    }
    EXPECT_EQ(f.log(), c.logTail);
  }
}

namespace {

// In a child: a flash of 100 bytes with Ctrl-C right after the write `signalOn` picks; shows
// the interrupt's signal and note on stderr.
[[noreturn]] void interruptedFlash(const std::function<bool(const std::string&)>& signalOn) {
  catchInterrupts();
  ispFixture f;
  f.fake->onWrite = [&f, &signalOn](const std::string& w) {
    const std::string answer = f.chip(w);
    if (signalOn(w)) ::raise(SIGINT);
    return answer;
  };
  try {
    flashWrite(f.t, image(100));
  } catch (const fatalExit& e) {
    std::fprintf(stderr, "signal %d, note [%s]\n", e.signal, e.leftWaiting.c_str());
    std::fflush(stderr);
    std::_Exit(0);
  }
  std::_Exit(1);
}

}  // namespace

// Ctrl-C from the W line on until the chip has answered the command after its data block
// leaves the chip taking whatever comes next as data (or maybe so, once the block is
// written): the interrupted run says so, and that it must be reset. Before the W line or
// once the chip has answered after the block, there is nothing to add. Each case runs in a child
// process, as a caught signal stays caught.
TEST(toRamDeathTest, anInterruptBeforeTheBlockIsOutSaysTheChipWaitsForIt) {
  struct interruptCase {
    const char* what;
    std::function<bool(const std::string&)> signalOn;  // the write after which Ctrl-C comes
    const char* says;                                    // the note, as a regular expression
  };
  const interruptCase cases[] = {
      {"awaiting the status of W", [](const std::string& w) { return w[0] == 'W'; },
       "signal 2, note \\[the chip is waiting for the rest of the 64-byte data block of "
       "\"W 268436224 64\" and takes what comes next as data: reset it into ISP mode \\(hold "
       "its ISP pin low while resetting it: PIO0_1 on the LPC810, PIO0_12 on the LPC811/812/82x\\) "
       "before the next run\\]"},
      // Written, but maybe not yet on the wire: the port discards it at the end of the run.
      {"the block written whole", [](const std::string& w) { return w.size() == 64; },
       "signal 2, note \\[the chip may still be waiting for the rest of the 64-byte data "
       "block of \"W 268436224 64\" and takes what comes next"},
      {"awaiting the status of the prepare after the block",
       [](const std::string& w) { return w == "P 0 0\r\n"; },
       "signal 2, note \\[the chip may still be waiting for the rest of the 64-byte data "
       "block of \"W 268436224 64\" and takes what comes next"},
      {"awaiting the status of the unlock", [](const std::string& w) { return w == "U 31705\r\n"; },
       "signal 2, note \\[\\]"},
      {"awaiting the status of the erase", [](const std::string& w) { return w[0] == 'E'; },
       "signal 2, note \\[\\]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EXIT(interruptedFlash(c.signalOn),
        ::testing::ExitedWithCode(0), c.says);
  }
}
