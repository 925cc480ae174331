#include "app/run.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "app/flags.h"
#include "base/log.h"
#include "fakes/fake_port.h"
#include "link/serial.h"

namespace {

struct runResult {
  int status;  // -1 when the run ended through fatal()
  std::string log;
};

runResult runWith(std::vector<const char*> argv) {
  argv.insert(argv.begin(), "flash810");
  logCaptureStart();
  int status = -1;
  try {
    status = run(static_cast<int>(argv.size()), argv.data());
  } catch (const fatalExit&) {
  }
  return {status, logCaptureStop()};
}

}  // namespace

// None of these may get as far as the port: it names a device that does not exist,
// and opening it would log a different failure.
TEST(run, stopsBeforeThePortOnBadArguments) {
  const std::string usage = usageText("flash810");
  struct runCase {
    std::vector<const char*> argv;
    int status;
    std::string log;  // exact for status 2; the line after the timestamp for status 1
  };
  const runCase cases[] = {
      {{"-port", "/nonexistent/tty", "-baud=abc", "x.bin"},
       2,
       "invalid value \"abc\" for flag -baud: parsing \"abc\": invalid syntax\n" + usage},
      {{"-port", "/nonexistent/tty", "-x"}, 2, "flag provided but not defined: -x\n" + usage},
      {{"-port", "/nonexistent/tty", "-help", "x.bin"}, 2, usage},
      {{"-port", "/nonexistent/tty"}, 2, "missing the image file to write\n" + usage},
      {{"-port", "/nonexistent/tty", "/nonexistent/app.bin"},
       -1,
       "open /nonexistent/app.bin: No such file or directory\n"},
      {{"-port", "/nonexistent/tty", "/"}, -1, "read /: Is a directory\n"},
      // An endless file is refused once it passes 16 MiB, far above any LPC8xx flash.
      {{"-port", "/nonexistent/tty", "/dev/zero"},
       -1,
       "read /dev/zero: larger than the limit of 16777216 bytes\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.log);
    const runResult r = runWith(c.argv);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 2) {
      EXPECT_EQ(r.log, c.log);
    } else {
      EXPECT_EQ(fakeTarget::untimed(r.log), c.log);
    }
  }
}

TEST(run, missingPortIsReportedAfterTheImageLine) {
  const runResult r = runWith({"-port", "/nonexistent/tty", "-baud", "0", "/dev/null"});
  EXPECT_EQ(r.status, -1);
  EXPECT_EQ(fakeTarget::untimed(r.log),
            "binfile: /dev/null, size: 0 bytes\n"
            "warning: the image is empty: nothing will be written\n"
            "open /nonexistent/tty: No such file or directory" +
                portsNote(serialPortsHere()) + "\n");
}

// The findings come after the image's lines and before the port is even opened.
TEST(run, imageFindingsComeBeforeThePortIsOpened) {
  const std::string path = ::testing::TempDir() + "run_test_no_checksum.bin";
  std::ofstream(path, std::ios::binary) << std::string(64, '\x01');
  const runResult r = runWith({"-port", "/nonexistent/tty", path.c_str(), "-verify"});
  std::remove(path.c_str());
  EXPECT_EQ(r.status, -1);
  const std::string log = fakeTarget::untimed(r.log);
  EXPECT_THAT(log, ::testing::StartsWith(
                       "ignoring arguments after the image path: -verify\n"
                       "binfile: " +
                       path +
                       ", size: 64 bytes\n"
                       "warning: vector table checksum: the word at 0x1C is 0x01010101 but must "
                       "be 0xf8f8f8f9 for words 0-7 to sum to 0 (they sum to 0x08080808), "));
  EXPECT_THAT(log, ::testing::EndsWith("\nopen /nonexistent/tty: No such file or directory" +
                                       portsNote(serialPortsHere()) + "\n"));
}

#ifndef _WIN32
// Outside Windows there is no COM1 (none in the folder the tests run in either): the line
// for the default says that it is one, how to name another, and which ports there are.
// A COM1 given with -port is just a port that does not exist.
TEST(run, aDefaultPortThatWillNotOpenSaysSoAndNamesThePorts) {
  const std::string reason = "open COM1: No such file or directory";
  const std::string ports = portsText(serialPortsHere());
  struct portCase {
    std::vector<const char*> argv;
    std::string last;
  };
  const portCase cases[] = {
      {{"/dev/null"}, reason + " (COM1 is the default port, -port names another; " + ports + ")"},
      {{"-baud", "115200", "/dev/null"},
       reason + " (COM1 is the default port, -port names another; " + ports + ")"},
      {{"-port", "COM1", "/dev/null"}, reason + " (" + ports + ")"},
      // The port the user meant came after the image, so it was never read as an option.
      {{"/dev/null", "-port", "/dev/ttyUSB0"},
       reason + " (-port was written after the image path and so ignored: put options before "
                "the image; " + ports + ")"},
      {{"/dev/null", "-verify", "--port=/dev/ttyUSB0"},
       reason + " (-port was written after the image path and so ignored: put options before "
                "the image; " + ports + ")"},
      {{"/dev/null", "-verify"}, reason + " (COM1 is the default port, -port names another; " + ports + ")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.last);
    const runResult r = runWith(c.argv);
    EXPECT_EQ(r.status, -1);
    EXPECT_THAT(fakeTarget::untimed(r.log), ::testing::EndsWith("\n" + c.last + "\n"));
  }
}
#endif

// A build's HEX output given for the image: one line naming it and the command that
// converts it, and the port (a device that does not exist) is never opened.
TEST(run, aHexFileIsRefusedBeforeThePortIsOpened) {
  const std::string path = ::testing::TempDir() + "run_test_app.hex";
  std::ofstream(path, std::ios::binary)
      << ":1000000000040010C1000000DB000000DB00000065\r\n:00000001FF\r\n\x1A";
  const runResult r = runWith({"-port", "/nonexistent/tty", path.c_str()});
  std::remove(path.c_str());
  EXPECT_EQ(r.status, -1);
  EXPECT_EQ(fakeTarget::untimed(r.log),
            "binfile: " + path +
                ", size: 59 bytes\n"
                "the image is an Intel HEX file, not a raw binary, so nothing was sent to the "
                "chip (its text in flash would never run): convert it first (objcopy -I ihex -O "
                "binary app.hex app.bin) and flash the .bin\n");
}
