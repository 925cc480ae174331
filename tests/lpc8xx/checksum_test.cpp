/*
 * Runs checksumCommand on files written into a temporary directory and compares the status, the
 * whole captured log and the bytes left on disk with tables of expected values. checksumOf builds
 * the options directly, so no command line is parsed here, and runChecksum turns both a normal
 * return and a fatalExit into one commandResult. The first test covers setting, copying and
 * checking a raw image; the second covers input that is refused. Rows share the same paths within
 * a test, so the loops reset the files before running the command.
 */
#include "lpc8xx/checksum.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "base/log.h"
#include "image/fixtures.h"
#include "support/files.h"
#include "support/tempdir.h"

using fixture::bytes;

namespace {

struct commandResult {
  int status;  // -1 when the command ended through fatal()
  std::string log;
};

// Status starts at -1 and keeps that value only if checksumCommand throws before it returns, which
// lets a caller tell a fatal end from a returned 0, 1 or 3. The exit status carried by the
// exception is checked here, since it is not part of the result.
commandResult runChecksum(const lpc8xxOptions& o) {
  logSetMode({true, true, false});  // lpc8xx's own lines, plain
  logCaptureStart();
  int status = -1;
  try {
    status = checksumCommand(o);
  } catch (const fatalExit& e) {
    EXPECT_EQ(e.status, 1);
  }
  // The capture stops on both paths, after the catch, so the message of a fatal end is in the log
  // too. It must stop before the next run starts its own capture, because the tests compare the
  // log of one run as a whole.
  const std::string log = logCaptureStop();
  logSetMode({});
  return {status, log};
}

lpc8xxOptions checksumOf(const std::string& file, const std::string& out = "", bool check = false) {
  lpc8xxOptions o;
  o.command = "checksum";
  o.args = {file};
  o.out = out;
  o.check = check;
  return o;
}

}  // namespace

// The vector table of a build for the LPC810 whose word at 0x1C, worked out by hand, must be
// 0xEFFFF96F; the file holds 0x12345678 there, or the right word.
TEST(checksumCommand, setsOrChecksTheWordOfARawBinary) {
  // The first seven words add up to 0x10000400 + 0xD5 + 0xDD + 0xDF = 0x10000691, and the word at
  // 0x1C must bring the 32-bit sum to zero: 0x100000000 - 0x10000691 = 0xEFFFF96F. The last four
  // bytes lie past the table and do not count.
  const tempDir dir("lpc8xx-checksum");
  ASSERT_TRUE(dir.made());
  const std::string wrong =
      fixture::str({0x00, 0x04, 0x00, 0x10, 0xD5, 0x00, 0x00, 0x00, 0xDD, 0x00, 0x00, 0x00,
                    0xDF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                    0x00, 0x00, 0x00, 0x00, 0x78, 0x56, 0x34, 0x12, 0x70, 0x47, 0xFE, 0xE7});
  std::string right = wrong;
  // The word is stored little-endian, so 0xEFFFF96F goes in as 6F F9 FF EF.
  right.replace(0x1C, 4, "\x6F\xF9\xFF\xEF");
  const std::string app = dir / "app.bin";
  const std::string out = dir / "out.bin";
  struct commandCase {
    const char* what;
    std::string before;
    lpc8xxOptions opts;
    int status;
    std::string line;
    std::string after;    // app.bin afterwards
    std::string written;  // out.bin afterwards ("" for none)
  };
  // The "checked, wrong" row also names an output file and expects none to be written: a check
  // changes neither file.
  const commandCase cases[] = {
      {"set in place", wrong, checksumOf(app), 0,
       app + ": set the vector table checksum: the word at 0x1C was 0x12345678, is now "
             "0xeffff96f\n",
       right, ""},
      {"right already", right, checksumOf(app), 0,
       app + ": the vector table checksum is right already (0xeffff96f at 0x1C): left as it is\n",
       right, ""},
      {"set in a copy", wrong, checksumOf(app, out), 0,
       "wrote " + out + ": " + app +
           " with the word at 0x1C set to 0xeffff96f (it was "
           "0x12345678)\n",
       wrong, right},
      {"a copy of one right already", right, checksumOf(app, out), 0,
       "wrote " + out + ": " + app + " with the word at 0x1C already 0xeffff96f\n", right, right},
      {"checked, wrong", wrong, checksumOf(app, out, true), 1,
       app + ": the vector table checksum is wrong: the word at 0x1C is 0x12345678 but must be "
             "0xeffff96f\n",
       wrong, ""},
      {"checked, right", right, checksumOf(app, "", true), 0,
       app + ": the vector table checksum is right (0xeffff96f at 0x1C)\n", right, ""},
  };
  for (const commandCase& c : cases) {
    SCOPED_TRACE(c.what);
    writeAll(app, c.before);
    // A copy left by an earlier row would otherwise be read back as this row's output. An absent
    // file has to read as "" for the comparison below.
    std::remove(out.c_str());
    const commandResult r = runChecksum(c.opts);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.log, c.line);
    EXPECT_EQ(readAll(app), c.after);
    EXPECT_EQ(readAll(out), c.written);
  }
}

// Each failure is one line, and the file stays as it was; --check says 3 for a file it
// cannot judge, keeping 1 for a wrong checksum alone.
TEST(checksumCommand, refusesAnythingButARawProgramImage) {
  const tempDir dir("lpc8xx-checksum");
  ASSERT_TRUE(dir.made());
  const std::string app = dir / "app.bin";
  const std::string hex = fixture::hexFile(fixture::program(64, 5));
  const std::string notRaw =
      ", not a raw program image: checksum sets the word in a raw program image only, and left "
      "the file as it is (load sets it in what it writes from any format)\n";
  // A HEX file with one Latin-1 letter in a comment: no longer text, still records.
  const std::string latin1 = "; (c) 2024 M\xFCller\n" + hex;
  std::string noise(64, '\0');
  // The first four bytes are 11, 48, 85 and 122, or 0B 30 55 7A, which read little-endian give the
  // 0x7a55300b named in the expected line.
  for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>(i * 37 + 11);
  struct failureCase {
    const char* what;
    std::string before;  // "" for no file at all
    lpc8xxOptions opts;
    std::string line;
  };
  lpc8xxOptions twoFiles = checksumOf(app);
  twoFiles.args.push_back(app);
  // The gzip row gives its length of 10 because the header holds zero bytes, at the first of which
  // a plain literal would end. The short row has 31 bytes, one less than the 32 of the table.
  const failureCase cases[] = {
      {"no such file", "", checksumOf(app), "open " + app + ": No such file or directory\n"},
      {"Intel HEX", hex, checksumOf(app), app + ": an Intel HEX file" + notRaw},
      {"Intel HEX with a Latin-1 comment", latin1, checksumOf(app),
       app +
           ": a damaged Intel HEX file (line 1 is not a valid record (a record starts with "
           "':'): \"; (c) 2024 M\\xFCller\")" +
           notRaw},
      {"text", "hello\n", checksumOf(app), app + ": a text file (line 1: \"hello\")" + notRaw},
      {"ELF", fixture::str(fixture::elfFile({{1, fixture::program(64, 5), 0, 0, 0}})),
       checksumOf(app), app + ": an ELF file" + notRaw},
      {"gzip", std::string("\x1F\x8B\x08\x00\x00\x00\x00\x00\x00\x03", 10) + noise, checksumOf(app),
       app + ": gzip-compressed data" + notRaw},
      {"noise", noise, checksumOf(app),
       app +
           ": no vector table: its first word 0x7a55300b is no RAM address (a program starts "
           "with its stack pointer, 0x10000000-0x10002000)" +
           notRaw},
      {"shorter than the table", fixture::str(fixture::program(31, 5)), checksumOf(app),
       app + " is 31 bytes, too short to hold the vector table (0x00-0x1F)\n"},
      {"a copy that cannot be written", fixture::str(fixture::program(64, 5)),
       checksumOf(app, dir / "none/out.bin"),
       "open " + dir / "none/out.bin" + ": No such file or directory\n"},
      {"two files", fixture::str(fixture::program(64, 5)), twoFiles,
       "checksum takes one FILE: the raw binary whose checksum to set\n"},
  };
  for (const failureCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Removing the file first keeps the rows independent of their order: one with an empty
    // "before" must find no file, not the last row's.
    std::remove(app.c_str());
    if (!c.before.empty()) writeAll(app, c.before);
    const commandResult r = runChecksum(c.opts);
    EXPECT_EQ(r.status, -1);
    EXPECT_EQ(r.log, c.line);
    EXPECT_EQ(readAll(app), c.before);
    // These rows fail because of their second argument or their output path. The check below
    // passes neither, so it would not meet the same failure.
    if (c.opts.args.size() != 1 || !c.opts.out.empty()) continue;
    // The same file checked: the same line, and a status of its own.
    const commandResult checked = runChecksum(checksumOf(app, "", true));
    // With the check option the command returns its status instead of throwing; a throw would show
    // here as -1.
    EXPECT_EQ(checked.status, checkUnreadable);
    EXPECT_EQ(checked.log, c.line);
    EXPECT_EQ(readAll(app), c.before);
  }
}
