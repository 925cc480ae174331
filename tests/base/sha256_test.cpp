/*
 * Checks sha256Hex by running one table of byte vectors, each with its known hex digest, through a
 * single loop.
 */
#include "base/sha256.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

// The terminating NUL is not copied, so "abc" gives 3 bytes and "" an empty vector.
std::vector<uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

}  // namespace

// The published test vectors, and lengths around the padding's block boundary.
TEST(sha256Hex, knownDigests) {
  struct digestCase {
    std::vector<uint8_t> data;
    const char* digest;
  };
  // Padding adds a 0x80 byte and an 8-byte length: 55 bytes just fill one 64-byte block (55 + 1 +
  // 8), while 56 and 64 bytes need a second.
  const digestCase cases[] = {
      {bytes(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {bytes("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {bytes("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::vector<uint8_t>(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {std::vector<uint8_t>(55, 0),
       "02779466cdec163811d078815c633f21901413081449002f24aa3e80f0b88ef7"},
      {std::vector<uint8_t>(64, 0xFF),
       "8667e718294e9e0df1d30600ba3eeb201f764aad2dad72748643e4a285e1d1f7"},
  };
  for (const digestCase& c : cases) {
    SCOPED_TRACE(c.data.size());
    EXPECT_EQ(sha256Hex(c.data), c.digest);
  }
}
