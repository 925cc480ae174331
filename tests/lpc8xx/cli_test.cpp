/*
 * Feeds argument lists to parseLpc8xx and examines the result: an error text, help and version
 * flags, or a filled lpc8xxOptions. Two tables drive most of it, one with the command line alone
 * and one that also passes an environment. A row with an expected error stops after the error is
 * compared; otherwise the error must be empty and the row's own function looks at the options. The
 * remaining tests cover help and version requests and the texts of lpc8xxUsage and lpc8xxHelp.
 */
#include "lpc8xx/cli.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// One command line without the program name, so an empty argv is a line with no command. Exactly
// one of the other two fields matters in a row: with an error the function is null and must not be
// called, without one it has to be set.
struct cliCase {
  std::vector<std::string> argv;
  std::string error;  // expected prefix; "" when the line must parse
  std::function<void(const lpc8xxOptions&)> check;
};

}  // namespace

TEST(parseLpc8xx, table) {
  using line = serialPort::modemLine;
  // Good lines come first, then the mistakes. To add a mistake, give the start of its message and
  // nullptr; to add a good line, give "" and a function that checks the fields the line should
  // change.
  const cliCase cases[] = {
      {{"info"},
       "",
       [](const lpc8xxOptions& o) {
         // The bare command shows the defaults: no port chosen, 115200 baud and no control line
         // assigned.
         EXPECT_EQ(o.command, "info");
         EXPECT_EQ(o.port, "");
         EXPECT_EQ(o.baud, 115200);
         EXPECT_FALSE(o.wiring.any());
       }},
      // Options anywhere, both spellings of a value, short forms.
      {{"load", "app.bin", "-p", "/dev/ttyUSB1", "--baud=9600", "--go"},
       "",
       [](const lpc8xxOptions& o) {
         EXPECT_EQ(o.command, "load");
         EXPECT_EQ(o.args, std::vector<std::string>{"app.bin"});
         EXPECT_EQ(o.port, "/dev/ttyUSB1");
         EXPECT_EQ(o.baud, 9600);
         EXPECT_TRUE(o.go);
         // No verify option was given, so this is the default, and --go does not change it.
         EXPECT_EQ(o.verify, verifyMode::echo);
       }},
      {{"-b9600", "--port=COM3", "load", "--verify=read", "x.hex"},
       "",
       [](const lpc8xxOptions& o) {
         // A short option may have its value attached, as in -b9600, and options may come before
         // the command: "load" is still found after two of them.
         EXPECT_EQ(o.baud, 9600);
         EXPECT_EQ(o.port, "COM3");
         EXPECT_EQ(o.verify, verifyMode::read);
         EXPECT_EQ(o.args, std::vector<std::string>{"x.hex"});
       }},
      {{"load", "--no-verify", "--keep-checksum", "--allow-crp", "a.elf", "-vp", "/dev/x"},
       "",
       [](const lpc8xxOptions& o) {
         EXPECT_EQ(o.verify, verifyMode::none);
         EXPECT_TRUE(o.keepChecksum);
         EXPECT_TRUE(o.allowCrp);
         // "-vp" is two short options in one word: v is a flag, and p, being last, takes the next
         // word as its value.
         EXPECT_TRUE(o.verbose);
         EXPECT_EQ(o.port, "/dev/x");
       }},
      {{"--reset-pin", "dtr", "--isp-pin=rts", "--invert-pins", "go"},
       "",
       [](const lpc8xxOptions& o) {
         // The two pins must differ. A later row gives dtr for both and is refused.
         EXPECT_EQ(o.wiring.reset, line::dtr);
         EXPECT_EQ(o.wiring.isp, line::rts);
         EXPECT_TRUE(o.wiring.inverted);
       }},
      {{"read", "out.bin", "--size", "4k"},
       "",
       [](const lpc8xxOptions& o) { EXPECT_EQ(o.size, size_t{4096}); }},
      {{"read", "--size=0x100", "out.bin", "-q"},
       "",
       [](const lpc8xxOptions& o) {
         // Sizes may be hexadecimal, 0x100 being 256, or carry a suffix as in the row above, where
         // 4k is 4 * 1024 = 4096. Zero is refused further down.
         EXPECT_EQ(o.size, size_t{256});
         EXPECT_TRUE(o.quiet);
       }},
      {{"erase", "1-3"},
       "",
       [](const lpc8xxOptions& o) { EXPECT_EQ(o.args, std::vector<std::string>{"1-3"}); }},
      {{"checksum", "a.bin", "-o", "b.bin"},
       "",
       [](const lpc8xxOptions& o) { EXPECT_EQ(o.out, "b.bin"); }},
      {{"checksum", "--check", "--", "-a.bin"},
       "",
       [](const lpc8xxOptions& o) {
         // After "--" a word is an argument even if it starts with a dash, which is the way to
         // name a file such as -a.bin.
         EXPECT_TRUE(o.check);
         EXPECT_EQ(o.args, std::vector<std::string>{"-a.bin"});
       }},
      {{"probe", "-p", "/dev/ttyUSB0", "-b", "9600"},
       "",
       [](const lpc8xxOptions& o) {
         // Port and baud rate are accepted for probe, but the pin options are not: a later row
         // expects --reset-pin to be refused.
         EXPECT_EQ(o.command, "probe");
         EXPECT_EQ(o.baud, 9600);
       }},
      // Mistakes, each named.
      {{}, "missing the command", nullptr},
      {{"flash", "a.bin"}, "unknown command \"flash\"", nullptr},
      {{"load"}, "load needs FILE", nullptr},
      {{"load", "a", "b"}, "load takes only FILE, not \"b\"", nullptr},
      {{"load", "app.hex", "/dev/ttyUSB0"},
       "load takes only FILE, not \"/dev/ttyUSB0\": name the port with -p /dev/ttyUSB0",
       nullptr},
      {{"go", "COM3"}, "go takes no arguments, not \"COM3\": name the port with -p COM3", nullptr},
      {{"info", "x"}, "info takes no arguments", nullptr},
      {{"info", "--frobnicate"}, "unknown option --frobnicate", nullptr},
      {{"info", "-x"}, "unknown option -x", nullptr},
      {{"info", "--port"}, "option --port needs a value", nullptr},
      {{"info", "-b"}, "option -b needs a value", nullptr},
      {{"info", "-b", "fast"}, "invalid value \"fast\" for --baud", nullptr},
      {{"info", "--baud=0"}, "invalid value \"0\" for --baud", nullptr},
      {{"load", "a", "--verify=twice"}, "invalid value \"twice\" for --verify", nullptr},
      {{"read", "a", "--size", "0"}, "invalid value \"0\" for --size", nullptr},
      {{"go", "--reset-pin", "cts"}, "invalid value \"cts\" for --reset-pin", nullptr},
      {{"go", "--reset-pin=dtr", "--isp-pin=dtr"},
       "--reset-pin and --isp-pin name the same",
       nullptr},
      {{"read", "a", "--go"}, "--go is an option of load and go, not of read", nullptr},
      {{"load", "a", "--go=jump"},
       "",
       [](const lpc8xxOptions& o) {
         // The way to start is read only after "=". With "--go jump" the second word counts as
         // another argument, and load, which already has its file, refuses it.
         EXPECT_TRUE(o.go);
         EXPECT_EQ(o.goHow, goMode::jump);
       }},
      {{"go", "--go=reset"}, "", [](const lpc8xxOptions& o) { EXPECT_EQ(o.goHow, goMode::reset); }},
      {{"go"}, "", [](const lpc8xxOptions& o) { EXPECT_EQ(o.goHow, goMode::reset); }},
      {{"go", "--go=check"}, "", [](const lpc8xxOptions& o) { EXPECT_EQ(o.goHow, goMode::check); }},
      {{"load", "a", "--go", "jump"}, "load takes only FILE, not \"jump\"", nullptr},
      {{"load", "a", "--go="}, "invalid value \"\" for --go", nullptr},
      {{"load", "a", "--size", "4"}, "--size is an option of read, not of load", nullptr},
      {{"info", "--go=1"}, "invalid value \"1\" for --go: reset (the default", nullptr},
      {{"info", "-v", "-q"}, "--verbose and --quiet exclude each other", nullptr},
      {{"probe", "x"}, "probe takes no arguments", nullptr},
      {{"probe", "--reset-pin", "dtr"}, "probe does not move the reset and ISP lines", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.argv));
    const lpc8xxParsed r = parseLpc8xx(c.argv);
    // Only the start of the message is compared, so advice may follow it, such as the list of
    // accepted values for --go. The message must still hold no line break.
    if (!c.error.empty()) {
      EXPECT_THAT(r.error, StartsWith(c.error));
      EXPECT_EQ(r.error.find('\n'), std::string::npos) << "one line";
      continue;
    }
    EXPECT_EQ(r.error, "");
    c.check(r.opts);
  }
}

// Each of these lines would be a mistake without its flag: load lacks its file, "nonsense" is no
// command, and --version stands alone with no command at all. The flag has to win over those
// complaints.
TEST(parseLpc8xx, helpAndVersionAnswerWhateverElseTheLineHolds) {
  EXPECT_TRUE(parseLpc8xx({"load", "-h"}).help);
  EXPECT_TRUE(parseLpc8xx({"--help", "nonsense"}).help);
  EXPECT_TRUE(parseLpc8xx({"--version"}).version);
  EXPECT_EQ(parseLpc8xx({"--version"}).error, "");
}

// The short usage must name the commands and say how to get the full help; the options are looked
// for in the long help only. An option added to the parser should be added to this list as well,
// since nothing here derives the list from the parser.
TEST(lpc8xxUsage, shortUsageNamesEveryCommandAndPointsToTheHelp) {
  const std::string u = lpc8xxUsage("lpc8xx");
  for (const char* cmd : {"info", "load FILE", "read FILE", "erase", "go", "checksum FILE", "probe"}) {
    EXPECT_THAT(u, HasSubstr(cmd));
  }
  EXPECT_THAT(u, HasSubstr("lpc8xx --help"));
  const std::string h = lpc8xxHelp("lpc8xx");
  for (const char* opt :
       {"--port", "--baud", "--reset-pin", "--isp-pin", "--invert-pins", "--verbose", "--quiet",
        "--no-verify", "--verify=read", "--keep-checksum", "--allow-crp", "--go", "--size",
        "--check", "--out", "--version", "--help"}) {
    EXPECT_THAT(h, HasSubstr(opt));
  }
}

// The terminal, --wait and --addr; the environment's defaults under the command line.
TEST(parseLpc8xx, terminalWaitAddressAndEnvironment) {
  using line = serialPort::modemLine;
  // Like cliCase, with the environment passed in as data, so a row can set variables without
  // touching those of the test process.
  struct envCase {
    std::vector<std::string> argv;
    environment env;
    std::string error;  // expected prefix; "" when the line must parse
    std::function<void(const lpc8xxOptions&)> check;
  };
  // Gives a value to each of the five settings and adds LPC8XX_OTHER, which the parser must pass
  // over without an error.
  const environment board = {{"LPC8XX_PORT", "/dev/ttyUSB3"}, {"LPC8XX_BAUD", "57600"},
                             {"LPC8XX_RESET_PIN", "dtr"},     {"LPC8XX_ISP_PIN", "rts"},
                             {"LPC8XX_INVERT_PINS", "1"},     {"LPC8XX_OTHER", "x"}};
  const envCase cases[] = {
      {{"load", "--term", "a.elf", "--term-baud", "9600", "--term-timeout=0.5", "--term-log",
        "t.log", "--term-crlf"},
       {},
       "",
       [](const lpc8xxOptions& o) {
         EXPECT_TRUE(o.term);
         EXPECT_TRUE(o.go);  // the terminal watches the program it starts
         EXPECT_EQ(o.termBaud, 9600);
         // Compared exactly, which works because 0.5 has an exact binary form, as has the 2.5 used
         // for --wait below. A value such as 0.1 might need a tolerance.
         EXPECT_EQ(o.termTimeout, 0.5);
         EXPECT_EQ(o.termLog, "t.log");
         EXPECT_TRUE(o.termCrlf);
       }},
      {{"term", "--reset", "--reset-pin", "rts"},
       {},
       "",
       [](const lpc8xxOptions& o) {
         EXPECT_EQ(o.command, "term");
         // The reset pin is part of this row because --reset depends on it; a later row leaves it
         // out and expects an error.
         EXPECT_TRUE(o.reset);
       }},
      {{"--wait", "info"},
       {},
       "",
       [](const lpc8xxOptions& o) {
         EXPECT_TRUE(o.wait);
         // The flag without "=" leaves the seconds at 0, so the wait flag, not the number, tells
         // whether waiting was asked for.
         EXPECT_EQ(o.waitSeconds, 0);
       }},
      // The seconds only after "=": a word after the flag is the command.
      {{"--wait=2.5", "load", "x"},
       {},
       "",
       [](const lpc8xxOptions& o) {
         EXPECT_TRUE(o.wait);
         EXPECT_EQ(o.waitSeconds, 2.5);
         EXPECT_EQ(o.command, "load");
       }},
      {{"load", "--addr", "0x800", "a.bin"},
       {},
       "",
       [](const lpc8xxOptions& o) { EXPECT_EQ(o.addr, 0x800u); }},
      {{"load", "--addr=2048", "a.bin"},
       {},
       "",
       [](const lpc8xxOptions& o) { EXPECT_EQ(o.addr, 2048u); }},
      {{"info"},
       board,
       "",
       [](const lpc8xxOptions& o) {
         EXPECT_EQ(o.port, "/dev/ttyUSB3");
         EXPECT_EQ(o.baud, 57600);
         EXPECT_EQ(o.wiring.reset, line::dtr);
         EXPECT_EQ(o.wiring.isp, line::rts);
         EXPECT_TRUE(o.wiring.inverted);
         // The text names the source of each value in brackets, here the variable that supplied
         // it. For a value given on the command line it is the option's long name, and "default"
         // if neither was given.
         EXPECT_EQ(settingsText(o),
                   "port /dev/ttyUSB3 (LPC8XX_PORT), baud rate 57600 (LPC8XX_BAUD), reset pin "
                   "dtr (LPC8XX_RESET_PIN), ISP pin rts (LPC8XX_ISP_PIN), inverted pins yes "
                   "(LPC8XX_INVERT_PINS)");
       }},
      // Options override the environment, "none" takes a line away.
      {{"info", "-p", "COM4", "--baud=9600", "--reset-pin", "none", "--isp-pin=dtr"},
       board,
       "",
       [](const lpc8xxOptions& o) {
         // Each setting is overridden on its own: the inversion is not mentioned on this line, so
         // it still comes from the environment.
         EXPECT_EQ(o.port, "COM4");
         EXPECT_EQ(o.baud, 9600);
         // The environment sets the reset pin to dtr, the line this row gives to the ISP pin. If
         // "none" did not clear it, both pins would name dtr.
         EXPECT_FALSE(o.wiring.reset);
         EXPECT_EQ(o.wiring.isp, line::dtr);
         EXPECT_EQ(settingsText(o),
                   "port COM4 (--port), baud rate 9600 (--baud), reset pin none (--reset-pin), "
                   "ISP pin dtr (--isp-pin), inverted pins yes (LPC8XX_INVERT_PINS)");
       }},
      {{"info"},
       {},
       "",
       [](const lpc8xxOptions& o) {
         // With an empty environment and no options the text still lists all five settings, and
         // describes the missing port in words instead of printing an empty name.
         EXPECT_EQ(settingsText(o),
                   "port the one USB serial adapter present (default), baud rate 115200 "
                   "(default), reset pin none (default), ISP pin none (default), inverted pins "
                   "no (default)");
       }},
      // The probe leaves the lines alone, whatever the environment says of them.
      {{"probe"}, board, "", [](const lpc8xxOptions& o) { EXPECT_FALSE(o.wiring.any()); }},
      {{"info"},
       {{"LPC8XX_INVERT_PINS", "0"}},
       "",
       [](const lpc8xxOptions& o) { EXPECT_FALSE(o.wiring.inverted); }},
      {{"info"},
       {{"LPC8XX_BAUD", "fast"}},
       "LPC8XX_BAUD in the environment: invalid value "
       "\"fast\" for --baud",
       nullptr},
      {{"info"},
       {{"LPC8XX_INVERT_PINS", "maybe"}},
       "LPC8XX_INVERT_PINS in the environment",
       nullptr},
      {{"read", "a", "--term"}, {}, "--term is an option of load, not of read", nullptr},
      {{"read", "a", "--addr", "4"}, {}, "--addr is an option of load, not of read", nullptr},
      {{"load", "a", "--term-baud", "9600"},
       {},
       "--term-baud is an option of the terminal (load --term, term), not of load",
       nullptr},
      {{"term", "--reset"}, {}, "--reset needs --reset-pin", nullptr},
      {{"info", "--wait="}, {}, "invalid value \"\" for --wait", nullptr},
      {{"info", "--wait=soon"}, {}, "invalid value \"soon\" for --wait", nullptr},
      {{"term", "--term-timeout", "0"}, {}, "invalid value \"0\" for --term-timeout", nullptr},
      {{"load", "a", "--addr", "-1"}, {}, "invalid value \"-1\" for --addr", nullptr},
      {{"term", "x"}, {}, "term takes no arguments", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.argv));
    const lpc8xxParsed r = parseLpc8xx(c.argv, c.env);
    // A bad value from the environment is expected to name its variable first and then the option
    // it stands for, so the prefix tells the user where to correct it.
    if (!c.error.empty()) {
      EXPECT_THAT(r.error, StartsWith(c.error));
      continue;
    }
    EXPECT_EQ(r.error, "");
    // Reached only by rows without an expected error, the ones that carry a function. A null one
    // called here would throw std::bad_function_call.
    c.check(r.opts);
  }
}
