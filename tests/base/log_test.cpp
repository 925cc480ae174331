#include "base/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

TEST(logLine, startsWithLocalTimestampAndEndsWithOneLf) {
  logCaptureStart();
  logLine("hello");
  logLine("already ended\n");
  const std::string log = logCaptureStop();
  EXPECT_THAT(log, ::testing::MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
                                           "hello\n"
                                           "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
                                           "already ended\n"));
}

TEST(fatal, logsTheLineThenExitsWithStatusOne) {
  logCaptureStart();
  try {
    fatalf("open %s: %s", "COM9", "gone");
    ADD_FAILURE() << "fatal returned";
  } catch (const fatalExit& e) {
    EXPECT_EQ(e.status, 1);
  }
  EXPECT_THAT(logCaptureStop(), ::testing::EndsWith(" open COM9: gone\n"));
}

TEST(plainLine, hasNoTimestamp) {
  logCaptureStart();
  plainLine("flag needs an argument: -port");
  EXPECT_EQ(logCaptureStop(), "flag needs an argument: -port\n");
}

// A held line goes out ahead of the next line, in the same write; a flush, a fatal line or
// the end of the capture lets it out too.
TEST(logLater, heldUntilTheNextLineOrAFlush) {
  struct heldCase {
    const char* what;
    void (*after)();
    std::string next;  // the line that follows the held one, without its timestamp
    bool timed;
  };
  const heldCase cases[] = {
      {"next line", [] { logLine("send: A 0<CR><LF>\n"); }, "send: A 0<CR><LF>\n", true},
      {"flush", [] { logFlush(); }, "", false},
      {"fatal line",
       [] {
         try {
           fatal("read COM9: gone");
         } catch (const fatalExit&) {
         }
       },
       "read COM9: gone\n", true},
      {"plain line", [] { plainLine("usage"); }, "usage\n", false},
      // main's line when even a line cannot be made: after the held lines too.
      {"last resort line", [] { logLastResort("out of memory: the run stopped"); },
       "out of memory: the run stopped\n", false},
  };
  const std::string held = "recv: 0<CR><LF>[0]\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    logCaptureStart();
    logLater("recv: 0<CR><LF>[0]");
    EXPECT_EQ(logCaptured(), "");
    c.after();
    EXPECT_EQ(logCapturedWrites(), 1u);
    const std::string log = logCaptureStop();
    ASSERT_GE(log.size(), 20 + held.size());
    EXPECT_EQ(log.substr(20, held.size()), held);
    const std::string next = log.substr(20 + held.size());
    EXPECT_EQ(c.timed ? next.substr(std::min<size_t>(20, next.size())) : next, c.next);
  }
  logCaptureStart();
  logLater("never followed");
  EXPECT_THAT(logCaptureStop(), ::testing::EndsWith(" never followed\n"));
}

// A device that never stops talking between two waits cannot pile its lines up here.
TEST(logLater, goesOutOnItsOwnOnceAFewKilobytesAreHeld) {
  logCaptureStart();
  for (int i = 0; i < 1000; ++i) logLater("recv: noise<CR><LF>[noise]");
  EXPECT_GT(logCaptured().size(), 0u);
  EXPECT_GT(logCapturedWrites(), 1u);
  const std::string all = logCaptureStop();
  EXPECT_EQ(static_cast<size_t>(std::count(all.begin(), all.end(), '\n')), 1000u);
}

// Each thread's lines reach its own sink whole, a line one thread holds stays with it, and
// a fatal line there throws in that thread alone; the capture sees none of it.
TEST(logSetThreadSink, eachThreadLogsToItsOwn) {
  logCaptureStart();
  constexpr int perThread = 200;
  std::vector<std::string> got(4);
  std::vector<int> fatals(4, 0);
  std::vector<std::thread> threads;
  for (size_t k = 0; k < got.size(); ++k) {
    threads.emplace_back([k, &got, &fatals] {
      logSetThreadSink([&got, k](const std::string& text) { got[k] += text; });
      for (int i = 0; i < perThread; ++i) {
        logLater("held " + std::to_string(k));
        logLine("board " + std::to_string(k) + " line " + std::to_string(i));
      }
      try {
        fatal("board " + std::to_string(k) + " failed");
      } catch (const fatalExit&) {
        ++fatals[k];
      }
      logSetThreadSink({});
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(logCaptureStop(), "");
  for (size_t k = 0; k < got.size(); ++k) {
    SCOPED_TRACE(k);
    const std::string me = std::to_string(k);
    EXPECT_EQ(fatals[k], 1);
    EXPECT_EQ(std::count(got[k].begin(), got[k].end(), '\n'), 2 * perThread + 1);
    EXPECT_THAT(got[k], ::testing::EndsWith("board " + me + " failed\n"));
    std::string other = "board ";
    other += static_cast<char>('0' + (k + 1) % got.size());
    EXPECT_EQ(got[k].find(other), std::string::npos);
    EXPECT_NE(got[k].find("held " + me + "\n"), std::string::npos);
  }
}
