#include "base/readfile.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/tempdir.h"

// A file of exactly the limit is read whole; one byte more, or an endless device, is
// refused with a line naming the file and the limit, once the limit has been read.
TEST(readFile, stopsAtItsLimit) {
  tempDir dir("flash810-readfile");
  ASSERT_TRUE(dir.made());
  constexpr size_t limit = 200000;  // more than one read's worth
  struct readCase {
    std::string path;
    size_t size;  // written first, unless the path is a device
    bool ok;
  };
  const readCase cases[] = {
      {dir / "empty.bin", 0, true},
      {dir / "at.bin", limit, true},
      {dir / "over.bin", limit + 1, false},
      {"/dev/zero", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string bytes(c.size, '\x5A');
    if (c.path.rfind("/dev/", 0) != 0) writeAll(c.path, bytes);
    std::vector<uint8_t> data;
    std::string err;
    EXPECT_EQ(readFile(c.path, limit, data, err), c.ok);
    if (c.ok) {
      EXPECT_EQ(err, "");
      EXPECT_EQ(std::string(data.begin(), data.end()), bytes);
    } else {
      EXPECT_EQ(err, "read " + c.path + ": larger than the limit of 200000 bytes");
      EXPECT_LE(data.size(), limit);
    }
  }
}
