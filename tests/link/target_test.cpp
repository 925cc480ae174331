#include "link/target.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "fakes/fake_port.h"

using ::testing::HasSubstr;

TEST(linesUntilQuiet, textAndTranscript) {
  struct lineCase {
    std::vector<std::string> chunks;
    std::string text;
    std::string transcript;
  };
  const lineCase cases[] = {
      {{"0\r\n"}, "0", "recv: 0<CR><LF>[0]\n"},
      {{"\n"}, "", "recv: <LF>[]\n"},
      {{"O\rK\r\n"}, "OK", "recv: O<CR>K<CR><LF>[OK]\n"},
      {{"\xE9\n"}, "\xC3\xA9", "recv: \xC3\xA9<LF>[\xC3\xA9]\n"},
      {{"\x80\xFF\x7F\n"},
       "\xC2\x80\xC3\xBF\x7F",
       "recv: \xC2\x80\xC3\xBF<7F><LF>[\xC2\x80\xC3\xBF<7F>]\n"},
      // Control bytes never reach the terminal raw.
      {{std::string("\x1B[2J\x00\x07"
                    "A\r\n",
                    9)},
       std::string("\x1B[2J\x00\x07"
                   "A",
                   7),
       "recv: <1B>[2J<00><07>A<CR><LF>[<1B>[2J<00><07>A]\n"},
      // A line longer than any real answer is cut; the CR fell in the part left out.
      {{std::string(300, '7') + "\r\n"},
       std::string(256, '7'),
       "recv: " + std::string(256, '7') + "<45 bytes left out><LF>[" + std::string(256, '7') +
           "<45 bytes left out>]\n"},
      {{"Syn", "chro", "nized\r", "\n"},
       "Synchronized",
       "recv: Synchronized<CR><LF>[Synchronized]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.transcript);
    fakeTarget f;
    for (const auto& chunk : c.chunks) f.fake->feed(chunk);
    EXPECT_EQ(f.t.linesUntilQuiet(0), std::vector<std::string>{c.text});
    EXPECT_EQ(f.log(), c.transcript);
  }
}

TEST(waitln, leavesWhatFollowsTheLfForTheNextRead) {
  fakeTarget f;
  f.fake->feed("A 0\r\n0\r\nrest");
  EXPECT_EQ(f.t.waitln(lineIs::exactly("A 0")), "A 0");
  EXPECT_EQ(f.t.waitln(lineIs::number()), "0");
  EXPECT_EQ(f.t.recv(4), (std::vector<uint8_t>{'r', 'e', 's', 't'}));
  // Bytes never followed by a LF are never logged.
  EXPECT_EQ(f.log(), "recv: A 0<CR><LF>[A 0]\nrecv: 0<CR><LF>[0]\n");
}

TEST(recv, assemblesExactCountFromPiecesWithoutLogging) {
  fakeTarget f;
  std::string block;
  for (int i = 0; i < 64; ++i) block += static_cast<char>(i * 4 + 1);
  f.fake->feed(block.substr(0, 1));
  f.fake->feed(block.substr(1, 7));
  f.fake->feed(block.substr(8) + "tail");
  const std::vector<uint8_t> r = f.t.recv(64);
  EXPECT_EQ(std::string(r.begin(), r.end()), block);
  EXPECT_EQ(f.log(), "");
  EXPECT_EQ(f.t.recv(4), (std::vector<uint8_t>{'t', 'a', 'i', 'l'}));
}

// Once echo is off nothing ties a status line to its command: whatever came unasked
// before a command is logged and dropped, so it cannot pass for that command's status.
TEST(sendln, dropsWhatCameUnaskedBeforeSending) {
  fakeTarget f;
  f.fake->feed("0\r\n");
  f.fake->feed(
      "\x1B"
      "half");
  f.fake->onWrite = [](const std::string&) { return std::string("7\r\n"); };
  f.t.sendln("C 0 268436224 64");
  EXPECT_EQ(f.t.waitln(lineIs::number()), "7");
  EXPECT_EQ(f.log(),
            "recv: 0<CR><LF>[0]\n"
            "recv: <1B>half[<1B>half]\n"
            "send: C 0 268436224 64<CR><LF>\n"
            "recv: 7<CR><LF>[7]\n");
}

TEST(sendln, logsBeforeSendingTheLineWithCrLf) {
  fakeTarget f;
  f.t.sendln("A 0");
  ASSERT_EQ(f.fake->writes().size(), 1u);
  EXPECT_EQ(f.fake->writes()[0].bytes, "A 0\r\n");
  EXPECT_EQ(f.fake->writes()[0].logSize, logCaptured().size());
  EXPECT_EQ(f.log(), "send: A 0<CR><LF>\n");
}

// Between the chip's answer and the next command: the answer's line and the send line
// leave in one log write, before the command's bytes, and no read looks for more when the
// last one came back with less than it asked for. Whatever the drain would find in that
// case arrived after the answer; it is read (and logged) with the command's answer.
TEST(sendln, afterAShortReadOneLogWriteAndNoReadBeforeTheCommand) {
  fakeTarget f;
  f.fake->feed("0\r\n");
  f.fake->feed("9\r\n");
  f.fake->onWrite = [](const std::string&) { return std::string("0\r\n"); };
  EXPECT_EQ(f.t.waitln(lineIs::exactly("0")), "0");
  ASSERT_EQ(f.fake->reads().size(), 1u);
  EXPECT_EQ(logCaptured(), "");  // held: nothing waits, nothing was sent yet
  const size_t writesBefore = logCapturedWrites();
  f.t.sendln("P 0 0");
  EXPECT_EQ(f.fake->reads().size(), 1u);
  EXPECT_EQ(logCapturedWrites(), writesBefore + 1);
  ASSERT_EQ(f.fake->writes().size(), 1u);
  EXPECT_EQ(f.fake->writes()[0].bytes, "P 0 0\r\n");
  EXPECT_EQ(fakeTarget::untimed(logCaptured().substr(0, f.fake->writes()[0].logSize)),
            "recv: 0<CR><LF>[0]\nsend: P 0 0<CR><LF>\n");
  // The line that came late is read with the answer, and the log is out before that wait.
  EXPECT_EQ(f.t.waitln(lineIs::exactly("0")), "0");
  EXPECT_EQ(fakeTarget::untimed(logCaptured().substr(0, f.fake->reads().back().logSize)),
            "recv: 0<CR><LF>[0]\nsend: P 0 0<CR><LF>\nrecv: 9<CR><LF>[9]\n");
  EXPECT_EQ(f.log(),
            "recv: 0<CR><LF>[0]\n"
            "send: P 0 0<CR><LF>\n"
            "recv: 9<CR><LF>[9]\n"
            "recv: 0<CR><LF>[0]\n");
}

// The drain still runs whenever the last read cannot vouch for an empty input: a read that
// filled what it asked for, bytes read ahead past the answer, a line begun.
TEST(sendln, drainsUnlessTheLastReadFoundTheInputEmpty) {
  struct drainCase {
    const char* what;
    std::vector<std::string> chunks;
    void (*receive)(target&);
    std::string strayLog;  // logged before the send line; "" leaves it unchecked
    bool lineBegun = false;
  };
  const drainCase cases[] = {
      {"a read that filled the read-ahead",
       {std::string(4096, 'a'), "7\r\n"},
       [](target& t) { t.recv(4096); },
       "recv: 7<CR><LF>[7]\n"},
      {"a stray line read ahead with the answer",
       {"0\r\n7\r\n"},
       [](target& t) { t.waitln(lineIs::exactly("0")); },
       "recv: 0<CR><LF>[0]\nrecv: 7<CR><LF>[7]\n"},
      {"a line begun after the answer",
       {"0\r\nSyn"},
       [](target& t) { t.waitln(lineIs::exactly("0")); },
       "",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fakeTarget f;
    for (const auto& chunk : c.chunks) f.fake->feed(chunk);
    c.receive(f.t);
    const size_t readsBefore = f.fake->reads().size();
    f.t.sendln("J");
    ASSERT_GT(f.fake->reads().size(), readsBefore);
    const int firstReadMs = f.fake->reads()[readsBefore].timeoutMs;
    if (!c.lineBegun) {
      EXPECT_EQ(firstReadMs, 0);  // a look, not a wait
    } else {
      // A line still arriving is waited for, but no longer than the line stays quiet.
      EXPECT_GT(firstReadMs, 0);
      EXPECT_LE(firstReadMs, f.t.quietGap().count());
    }
    if (!c.strayLog.empty()) {
      EXPECT_EQ(f.log(), c.strayLog + "send: J<CR><LF>\n");
    }
  }
}

// Lines held for the next write never outlast a wait, nor a failure: they come first.
TEST(sendln, heldLinesGoOutBeforeAWaitAndBeforeAFatalLine) {
  fakeTarget f;
  f.fake->feed("noise\r\n");
  f.fake->feed("0\r\n");
  EXPECT_EQ(f.t.waitln(lineIs::exactly("0")), "0");
  ASSERT_EQ(f.fake->reads().size(), 2u);
  EXPECT_EQ(fakeTarget::untimed(logCaptured().substr(0, f.fake->reads()[1].logSize)),
            "recv: noise<CR><LF>[noise]\n");
  f.fake->writeError = "write fake0: Input/output error";
  EXPECT_THROW(f.t.sendln("J"), fatalExit);
  EXPECT_EQ(fakeTarget::untimed(logCaptured()),
            "recv: noise<CR><LF>[noise]\n"
            "recv: 0<CR><LF>[0]\n"
            "send: J<CR><LF>\n"
            "write fake0: Input/output error\n");
}

TEST(send, passesBytesUnchangedAndLogsNothing) {
  fakeTarget f;
  const std::string bytes("\x0D\x0A\x11\x13\xFF\x00?", 7);
  f.t.send(bytes);
  EXPECT_EQ(f.fake->wire(), bytes);
  EXPECT_EQ(f.log(), "");
}

TEST(waitln, skipsLinesUntilThePatternMatchesAnywhere) {
  fakeTarget f;
  f.fake->feed("A 0\r\n00\r\n0\r\nSynchronized\r\nxOK\r\n");
  EXPECT_EQ(f.t.waitln(lineIs::exactly("0")), "0");
  EXPECT_EQ(f.t.waitln(lineIs::endingIn("OK")), "xOK");
  EXPECT_THAT(f.log(), HasSubstr("recv: A 0<CR><LF>[A 0]\nrecv: 00<CR><LF>[00]\n"));
}

TEST(link, portFailuresAreFatalWithTheirText) {
  struct failCase {
    const char* what;
    void (*arrange)(fakePort&);
    std::string line;
  };
  const failCase cases[] = {
      {"end of file", [](fakePort& p) { p.feedClosed("read fake0: device disconnected"); },
       "read fake0: device disconnected\n"},
      {"read error", [](fakePort& p) { p.feedError("read fake0: Input/output error"); },
       "read fake0: Input/output error\n"},
      {"end of file inside a line",
       [](fakePort& p) {
         p.feed("Synchro");
         p.feedClosed("read fake0: device disconnected");
       },
       "read fake0: device disconnected\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fakeTarget f;
    c.arrange(*f.fake);
    EXPECT_THROW(f.t.waitln(lineIs::exactly("0")), fatalExit);
    EXPECT_EQ(f.log(), c.line);
  }
}

// A port that stops taking bytes (a hung adapter or driver) ends the run at the bound.
TEST(send, aStalledWriteIsATimeOutNamingThePort) {
  fakeTarget f;
  f.fake->writeTakes = 12;
  EXPECT_THROW(f.t.sendln("C 0 268436224 64"), fatalExit);
  EXPECT_THAT(f.log(), ::testing::EndsWith("\ntimeout on fake0 after 0.2 s: the port took 12 of 18 "
                                           "bytes; nothing is draining the line\n"));
}

TEST(send, writeFailureIsFatal) {
  fakeTarget f;
  f.fake->writeError = "write fake0: Input/output error";
  EXPECT_THROW(f.t.sendln("J"), fatalExit);
  EXPECT_THAT(f.log(), ::testing::EndsWith("\nwrite fake0: Input/output error\n"));
}

// Every bound holds a full answerTimeoutMs of real time (short here; the end-to-end tests
// show the real 3 s): waiting for an answer from a silent or a chatty chip, and dropping
// what a chip sends unasked before a line goes out, when its noise never pauses.
TEST(link, boundedForSilentAndForChattyChips) {
  using clock = std::chrono::steady_clock;
  struct boundCase {
    const char* what;
    bool chatty;
    bool sends;  // sendln("J"); otherwise waiting for J's status
    std::string timeoutLine;
    bool countsLines;
  };
  const boundCase cases[] = {
      {"waitln, silent", false, false, "timeout on fake0 after 0.2 s: no status line for \"J\"\n",
       false},
      {"waitln, chatty", true, false, "timeout on fake0 after 0.2 s: no status line for \"J\" (",
       true},
      {"sendln, noise that never pauses", true, true,
       "timeout on fake0 after 0.2 s: the chip keeps sending unasked\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fakeTarget f;
    if (c.chatty) f.fake->endless = "noise\r\n";
    const auto start = clock::now();
    if (c.sends) {
      EXPECT_THROW(f.t.sendln("J"), fatalExit);
    } else {
      EXPECT_THROW(f.t.waitln(lineIs::exactly("0"), "status line for \"J\""), fatalExit);
    }
    const double secs = std::chrono::duration<double>(clock::now() - start).count();
    // Within a millisecond: the time left is counted in whole milliseconds, rounded down.
    EXPECT_GE(secs, (f.t.answerTimeoutMs - 1) / 1000.0);
    EXPECT_LT(secs, f.t.answerTimeoutMs / 1000.0 + 2);
    const std::string log = f.log();
    const std::string last = log.substr(std::min(log.rfind("timeout on "), log.size()));
    EXPECT_THAT(last, ::testing::StartsWith(c.timeoutLine));
    EXPECT_EQ(last.find("other lines received") != std::string::npos, c.countsLines);
    EXPECT_TRUE(f.fake->writes().empty());
  }
}

TEST(wireTime, tenBitsPerByteRoundedUp) {
  fakeTarget f;
  EXPECT_EQ(f.t.wireTime(64).count(), 6);  // 640 bits at 115200 baud
  EXPECT_EQ(f.t.wireTime(0).count(), 0);
}

// What came before a time-out is told in its line: how many other lines, and the start of
// a line begun and never ended. Noise that never ends a line, or a line of digits far too
// long to be a status, keeps the memory held small and never matches.
TEST(waitln, timeOutTellsWhatCameInstead) {
  struct noiseCase {
    std::string bytes;
    std::string timeoutTail;
    int timeoutMs;  // long enough to take in all the bytes, in a sanitizer build too
  };
  const noiseCase cases[] = {
      {"noise\r\n", "(1 other line received)\n", 50},
      {"noise\r\nmore\r\n", "(2 other lines received)\n", 50},
      {std::string(100000, 'x'),
       "(then \"" + std::string(64, 'x') + "<99936 bytes left out>\" without a line end)\n", 300},
      {std::string(100000, '7') + "\r\n", "(1 other line received)\n", 300},
      {"Synchro\x1B", "(then \"Synchro<1B>\" without a line end)\n", 50},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.timeoutTail);
    fakeTarget f;
    f.t.answerTimeoutMs = c.timeoutMs;
    f.fake->feed(c.bytes);
    EXPECT_THROW(f.t.waitln(lineIs::number(), "status line for \"J\""), fatalExit);
    EXPECT_THAT(f.log(), ::testing::EndsWith("no status line for \"J\" " + c.timeoutTail));
    EXPECT_LT(f.log().size(), 1000u);
  }
}

TEST(lineIs, eachKindAcceptsWhatItSays) {
  struct kindCase {
    lineIs match;
    std::vector<std::string> accepted;
    std::vector<std::string> refused;
  };
  const kindCase cases[] = {
      {lineIs::number(), {"0", "19", "33024", "007"}, {"", "A 0", "0 ", "-1", "1a", "?J"}},
      {lineIs::exactly("OK"), {"OK"}, {"xOK", "OK ", "ok", ""}},
      {lineIs::endingIn("Synchronized"),
       {"Synchronized", "noise 3Synchronized"},
       {"Synchronized ", "Synchron", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.match.describe());
    for (const auto& l : c.accepted) EXPECT_TRUE(c.match(l)) << l;
    for (const auto& l : c.refused) EXPECT_FALSE(c.match(l)) << l;
  }
  fakeTarget f;
  f.t.answerTimeoutMs = 20;
  EXPECT_THROW(f.t.waitln(lineIs::endingIn("OK")), fatalExit);
  EXPECT_THAT(f.log(), ::testing::EndsWith("no line ending in \"OK\"\n"));
}

// A line still arriving when a command is sent is waited for and logged whole, never cut
// in two; one that stopped without its end is logged as it is, then dropped.
TEST(drain, waitsForALineStillArrivingAndLogsWhatItDrops) {
  fakeTarget f;
  f.fake->feed("Synchron");
  f.fake->feedPause(10);
  f.fake->feed("ized\r\nhalf");
  f.t.sendln("A 0");
  EXPECT_EQ(f.log(),
            "recv: Synchronized<CR><LF>[Synchronized]\n"
            "recv: half[half]\n"
            "send: A 0<CR><LF>\n");
  EXPECT_EQ(f.t.partialLine(), "");
}

// After its least wait, waitlnOrQuiet gives up once no byte has come for quietGap: lines
// that came are counted, a line begun stays. A line that completes first is taken, and a
// peer that is never quiet ends the run at the usual bound.
TEST(waitlnOrQuiet, givesUpOnlyOnAQuietLine) {
  {
    fakeTarget f;
    f.fake->feed("0\r\n1\r\n?");
    std::vector<std::string> skipped;
    EXPECT_EQ(f.t.waitlnOrQuiet(lineIs::endingIn("Synchronized"), 10, skipped, "", ""),
              std::nullopt);
    EXPECT_EQ(skipped, (std::vector<std::string>{"0", "1"}));
    EXPECT_EQ(f.t.partialLine(), "?");
    EXPECT_EQ(f.log(), "recv: 0<CR><LF>[0]\nrecv: 1<CR><LF>[1]\n");
  }
  {
    fakeTarget f;
    f.fake->feedPause(30);
    f.fake->feed("noise 1\r\nSynchro");
    f.fake->feedPause(20);  // less than quietGap: the line is still arriving
    f.fake->feed("nized\r\n");
    std::vector<std::string> skipped;
    EXPECT_EQ(f.t.waitlnOrQuiet(lineIs::endingIn("Synchronized"), 10, skipped, "", ""),
              "Synchronized");
    EXPECT_EQ(skipped, std::vector<std::string>{"noise 1"});
  }
  {
    fakeTarget f;
    f.fake->endless = "noise\r\n";
    std::vector<std::string> skipped;
    EXPECT_THROW(f.t.waitlnOrQuiet(lineIs::endingIn("Synchronized"), 10, skipped,
                                   "\"Synchronized\" from the chip", "reset it"),
                 fatalExit);
    EXPECT_THAT(f.log(), HasSubstr("timeout on fake0 after 0.2 s: no \"Synchronized\" from the "
                                   "chip ("));
    EXPECT_THAT(f.log(), ::testing::EndsWith(" other lines received); reset it\n"));
  }
}

// No wait starts with a received line held back in the log: at every read of the port that
// waits, the log already holds every line that came before it. A run failed at each kind
// of wait ends with those lines in order, then its own line.
TEST(heldLines, noWaitStartsWithALineHeldAndAFailureComesAfterThemAll) {
  struct waitCase {
    const char* what;
    std::string more;  // after lines "a" and "b", in the same chunk
    std::function<void(fakeTarget&)> arrange;
    std::function<void(target&)> fail;
    size_t linesBeforeLastWait;  // line ends received before the last wait began, at least
    std::string rest;            // the log after "a" and "b", up to the last line
    std::string lastLine;        // how the last line starts
  };
  const auto nothing = [](fakeTarget&) {};
  const auto chatty = [](fakeTarget& f) { f.fake->endless = "noise\r\n"; };
  const waitCase cases[] = {
      {"a status line", "", nothing,
       [](target& t) { t.waitln(lineIs::number(), "status line"); }, 2, "",
       "timeout on fake0 after 0.2 s: no status line"},
      {"data bytes", "", [](fakeTarget& f) { f.fake->feed("xy"); },
       [](target& t) { t.recv(4); }, 2, "",
       "timeout on fake0 after 0.2 s: no 4 bytes (2 of 4 bytes received)"},
      {"the rest of a line, in the drain before a command", "c\r\npart",
       [](fakeTarget& f) { f.fake->writeError = "write fake0: gone"; },
       [](target& t) { t.sendln("J"); }, 3,
       "recv: c<CR><LF>[c]\nrecv: part[part]\nsend: J<CR><LF>\n", "write fake0: gone"},
      // Each line of it comes whole: the drain only looks, it never waits.
      {"a peer that never stops, in the drain", "c\r\n", chatty, [](target& t) { t.drain(); }, 0,
       "recv: c<CR><LF>[c]\nrecv: noise<CR><LF>[noise]\n",
       "timeout on fake0 after 0.2 s: the chip keeps sending unasked"},
      {"a quiet line", "", chatty,
       [](target& t) {
         std::vector<std::string> skipped;
         t.waitlnOrQuiet(lineIs::exactly("OK"), 10, skipped, "OK", "");
       },
       3, "recv: noise<CR><LF>[noise]\n", "timeout on fake0 after 0.2 s: no OK ("},
      {"every line until quiet", "", chatty, [](target& t) { t.linesUntilQuiet(10); }, 3,
       "recv: noise<CR><LF>[noise]\n", "timeout on fake0 after 0.2 s: the chip keeps sending"},
      {"a late status line, then a port that fails", "",
       [](fakeTarget& f) {
         f.fake->feed("c\r\n");
         f.fake->feedError("read fake0: gone");
       },
       [](target& t) { t.tryWaitln(lineIs::number(), 10); }, 3, "recv: c<CR><LF>[c]\n",
       "read fake0: gone"},
      {"a write the port does not take", "", [](fakeTarget& f) { f.fake->writeTakes = 2; },
       [](target& t) { t.send("W 0 4\r\n"); }, 0, "",
       "timeout on fake0 after 0.2 s: the port took 2 of 7 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fakeTarget f;
    f.fake->feed("a\r\nb\r\n" + c.more);
    EXPECT_EQ(f.t.waitln(lineIs::exactly("b")), "b");
    c.arrange(f);
    EXPECT_THROW(c.fail(f.t), fatalExit);
    // Line ends logged by the time each wait began, counted in one pass over the log.
    const std::string& captured = logCaptured();
    size_t pos = 0;
    size_t logged = 0;
    size_t lastWaitLines = 0;
    for (const auto& r : f.fake->reads()) {
      for (size_t at = captured.find("<LF>[", pos); at != std::string::npos && at < r.logSize;
           at = captured.find("<LF>[", at + 1)) {
        ++logged;
        pos = at + 1;
      }
      if (r.timeoutMs == 0) continue;
      lastWaitLines = r.lfsIn;
      if (logged != r.lfsIn) {
        ADD_FAILURE() << "a wait began with " << r.lfsIn - logged << " line(s) held";
        break;
      }
    }
    EXPECT_GE(lastWaitLines, c.linesBeforeLastWait);
    const std::string log = f.log();
    EXPECT_THAT(log, ::testing::StartsWith("recv: a<CR><LF>[a]\nrecv: b<CR><LF>[b]\n" + c.rest));
    const std::string last = log.substr(log.rfind('\n', log.size() - 2) + 1);
    EXPECT_THAT(last, ::testing::StartsWith(c.lastLine));
  }
}
