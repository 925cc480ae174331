/*
 * Pins down how a command line becomes options, positional arguments or one error line, and that
 * the usage text matches the README. A table drives parseOptions through accepted and rejected
 * argument lists, comparing the error first and the parsed values only when parsing should
 * succeed. Help is tested apart because it ends parsing with neither an error nor a need for valid
 * arguments after it.
 */
#include "app/flags.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/readme.h"

struct optionCase {
  // Holds the arguments alone, without the program name: the first element is already parsed as an
  // option or a positional.
  std::vector<std::string> argv;
  std::string port;
  long long baud;
  bool verify;
  // Once one argument is positional, everything after it lands here too, even text that looks like
  // an option. A lone "-" counts as positional and is kept, while "--" ends the options and is
  // dropped.
  std::vector<std::string> positional;
  std::string error;  // the whole error line; empty when the parse must succeed
};

TEST(parseOptions, table) {
  // The empty first row fixes the defaults that later rows repeat for options they don't set.
  // Number prefixes choose the base: 0x1C200 is 65536 + 49152 + 512 = 115200, 010 is octal 8, and
  // 08 fails because 8 is no octal digit. The lowest 64-bit value is written as a subtraction
  // because its digits without the sign don't fit a long long.
  const optionCase cases[] = {
      {{}, "COM1", 9600, false, {}, ""},
      {{"-port", "COM3", "-verify", "app.bin"}, "COM3", 9600, true, {"app.bin"}, ""},
      {{"--port=/dev/ttyUSB0", "--baud", "115200", "a", "b"}, "/dev/ttyUSB0", 115200, false, {"a", "b"}, ""},
      {{"--baud=0x1C200"}, "COM1", 115200, false, {}, ""},
      {{"-baud", "0X10"}, "COM1", 16, false, {}, ""},
      {{"-baud", "010"}, "COM1", 8, false, {}, ""},
      {{"-baud=+0"}, "COM1", 0, false, {}, ""},
      {{"-baud=-9600"}, "COM1", -9600, false, {}, ""},
      {{"-baud=9223372036854775807"}, "COM1", 9223372036854775807LL, false, {}, ""},
      {{"-baud=-9223372036854775808"}, "COM1", -9223372036854775807LL - 1, false, {}, ""},
      {{"-port", "-verify"}, "-verify", 9600, false, {}, ""},  // a valued option takes the next arg
      {{"-port="}, "", 9600, false, {}, ""},
      {{"-baud", "1200", "-baud", "2400", "-port", "A", "-port", "B"}, "B", 2400, false, {}, ""},
      {{"-verify", "-verify=false"}, "COM1", 9600, false, {}, ""},
      {{"-verify=T", "x"}, "COM1", 9600, true, {"x"}, ""},
      {{"-verify", "false"}, "COM1", 9600, true, {"false"}, ""},  // never takes the next arg
      {{"app.bin", "-verify"}, "COM1", 9600, false, {"app.bin", "-verify"}, ""},
      {{"", "-verify"}, "COM1", 9600, false, {"", "-verify"}, ""},
      {{"-", "-verify"}, "COM1", 9600, false, {"-", "-verify"}, ""},
      {{"--", "-verify"}, "COM1", 9600, false, {"-verify"}, ""},
      {{"-baud=abc"}, "", 0, false, {}, "invalid value \"abc\" for flag -baud: parsing \"abc\": invalid syntax"},
      {{"-baud", "08"}, "", 0, false, {}, "invalid value \"08\" for flag -baud: parsing \"08\": invalid syntax"},
      {{"-baud="}, "", 0, false, {}, "invalid value \"\" for flag -baud: parsing \"\": invalid syntax"},
      {{"-baud", "0x"}, "", 0, false, {}, "invalid value \"0x\" for flag -baud: parsing \"0x\": invalid syntax"},
      {{"-baud", "1 2"}, "", 0, false, {}, "invalid value \"1 2\" for flag -baud: parsing \"1 2\": invalid syntax"},
      {{"-baud", "9223372036854775808"}, "", 0, false, {},
       "invalid value \"9223372036854775808\" for flag -baud: parsing \"9223372036854775808\": value out of range"},
      {{"-baud", "-0x8000000000000001"}, "", 0, false, {},
       "invalid value \"-0x8000000000000001\" for flag -baud: parsing \"-0x8000000000000001\": value out of range"},
      {{"-verify=yes"}, "", 0, false, {}, "invalid boolean value \"yes\" for -verify: parsing \"yes\": invalid syntax"},
      {{"-verify="}, "", 0, false, {}, "invalid boolean value \"\" for -verify: parsing \"\": invalid syntax"},
      {{"-port"}, "", 0, false, {}, "flag needs an argument: -port"},
      {{"-verify", "--baud"}, "", 0, false, {}, "flag needs an argument: -baud"},
      {{"-Port=x"}, "", 0, false, {}, "flag provided but not defined: -Port"},
      {{"-v"}, "", 0, false, {}, "flag provided but not defined: -v"},
      {{"---port=x"}, "", 0, false, {}, "bad flag syntax: ---port=x"},
      {{"-=x"}, "", 0, false, {}, "bad flag syntax: -=x"},
      {{"--=x"}, "", 0, false, {}, "bad flag syntax: --=x"},
      {{"-baud=\"\t"}, "", 0, false, {}, "invalid value \"\\\"\\t\" for flag -baud: parsing \"\\\"\\t\": invalid syntax"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.argv));
    const parsed r = parseOptions(c.argv);
    EXPECT_FALSE(r.help);
    EXPECT_EQ(r.error, c.error);
    // Rows that expect an error carry only filler for port, baud and the rest, so what the options
    // hold after a failure is left open.
    if (!c.error.empty()) continue;
    EXPECT_EQ(r.opts.port, c.port);
    EXPECT_EQ(r.opts.baud, c.baud);
    EXPECT_EQ(r.opts.verify, c.verify);
    EXPECT_EQ(r.positional, c.positional);
  }
}

TEST(parseOptions, helpInAnyForm) {
  for (const char* arg : {"-h", "--h", "-help", "--help", "-help=1", "-h=x"}) {
    SCOPED_TRACE(arg);
    // -nonsense is undefined, so an empty error shows that parsing stopped at the help option
    // before reaching it.
    const parsed r = parseOptions({"-verify", arg, "-nonsense"});
    EXPECT_TRUE(r.help);
    EXPECT_EQ(r.error, "");
  }
}

// The README's usage block is the text as written down once; the tool must print it
// byte for byte, with the name it was called by.
TEST(usageText, exactText) {
  const std::string want = readmeUsage("./flash810");
  // Stops here when the README yields nothing, since comparing against an empty text would only
  // hide the real cause.
  ASSERT_NE(want, "") << "no usage block in " << README_PATH;
  EXPECT_EQ(usageText("./flash810"), want);
  // Looks in the README's own text, where the four spaces and the tab before a description must
  // survive editing.
  EXPECT_NE(want.find("    \tserial port (default \"COM1\")\n"), std::string::npos);
}
