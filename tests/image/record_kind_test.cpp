#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "image/fixtures.h"
#include "image/formats.h"

using namespace fixture;
using ::testing::HasSubstr;

// A file whose lines are records at least half the time is a record file with damaged
// lines, named as such (whatever its name says), so the message points at the line to
// mend; fewer records make it text.
TEST(readImage, halfTheLinesRecordsIsADamagedRecordFile) {
  struct kindCase {
    const char* what;
    std::string file;
    std::string says;
  };
  const kindCase cases[] = {
      {"Intel HEX, one line of two",
       "hello\n:00000001FF\n",
       "app.bin: a damaged Intel HEX file: line 1 is not a valid record (a record starts with "
       "':')"},
      {"S-records, one line of two",
       "hello\nS9030000FC\n",
       "app.bin: a damaged S-record file: line 1 is not a valid record (a record starts with S "
       "and a digit)"},
      {"Intel HEX, one line of three", "hello\nworld\n:00000001FF\n",
       "app.bin: a text file, but no Intel HEX or S-record file (line 1: \"hello\")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    flashImage img;
    std::string err;
    EXPECT_FALSE(readImage(text(c.file), "app.bin", 4096, img, err));
    EXPECT_THAT(err, HasSubstr(c.says));
  }
}
