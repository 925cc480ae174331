#include "base/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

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
