#include "image/parts.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <iterator>
#include <string>

// Every LPC81x/LPC82x package, as NXP's device tables give its part id, flash and RAM.
TEST(parts, everyPackageOfTheFamilyIsKnownByItsId) {
  struct partCase {
    const char* marking;
    uint32_t id;
    uint32_t flashKb;
    uint32_t ramKb;
  };
  const partCase cases[] = {
      {"LPC810M021FN8", 0x8100, 4, 1},    {"LPC811M001JDH16", 0x8110, 8, 2},
      {"LPC812M101JDH16", 0x8120, 16, 4}, {"LPC812M101JD20", 0x8121, 16, 4},
      {"LPC812M101JDH20", 0x8122, 16, 4}, {"LPC812M101JTB16", 0x8122, 16, 4},
      {"LPC822M101JHI33", 0x8221, 16, 4}, {"LPC822M101JDH20", 0x8222, 16, 4},
      {"LPC824M201JHI33", 0x8241, 32, 8}, {"LPC824M201JDH20", 0x8242, 32, 8},
  };
  ASSERT_EQ(std::size(parts), std::size(cases));
  for (const partCase& c : cases) {
    SCOPED_TRACE(c.marking);
    const part* byId = partById(c.id);
    ASSERT_NE(byId, nullptr);
    EXPECT_EQ(byId->flashSize, c.flashKb * 1024);
    EXPECT_EQ(byId->ramSize, c.ramKb * 1024);
    // By its marking, in either case, it is itself.
    std::string lower = c.marking;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    for (const std::string& name : {std::string(c.marking), lower}) {
      const part* byName = partByName(name);
      ASSERT_NE(byName, nullptr) << name;
      EXPECT_STREQ(byName->fullName, c.marking);
      EXPECT_STREQ(byName->name, lower.c_str());
      EXPECT_EQ(byName->id, c.id);
    }
  }
  // Two packages answer 0x8122: the id names the first.
  EXPECT_STREQ(partById(0x8122)->fullName, "LPC812M101JDH20");
  for (const uint32_t unknown : {0u, 0x8101u, 0x8123u, 0x8220u, 0x8243u, 0x1234u}) {
    EXPECT_EQ(partById(unknown), nullptr) << unknown;
  }
}

// The short names lpc810-sim has always taken, and one for the LPC822.
TEST(parts, shortNamesStandForOnePackage) {
  const struct {
    const char* name;
    uint32_t id;
  } cases[] = {{"lpc810", 0x8100},
               {"lpc811", 0x8110},
               {"lpc812", 0x8122},
               {"lpc822", 0x8222},
               {"LPC824", 0x8242}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const part* p = partByName(c.name);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->id, c.id);
  }
  for (const char* none : {"", "lpc813", "lpc81", "lpc810m021fn", "lpc810 "}) {
    EXPECT_EQ(partByName(none), nullptr) << '"' << none << '"';
  }
}
