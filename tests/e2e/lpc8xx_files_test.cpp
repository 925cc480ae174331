// What lpc8xx takes from a file and what it leaves on the chip and on the disk, against
// lpc810-sim: a damaged or foreign file never reaches the port, a load erases only the
// sectors that hold data and never a vector table it does not replace, and read replaces
// its file whole or not at all.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "image/fixtures.h"
#include "image/formats.h"
#include "support/files.h"
#include "support/simulator.h"
#include "support/subprocess.h"
#include "support/tempdir.h"

using namespace fixture;
using namespace std::chrono_literals;
using ::testing::AllOf;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

namespace {

struct outcome {
  int status = -1;
  std::string err;
  std::string last;     // the last line of err
  std::string summary;  // a load's "wrote ..." line
  std::string flash;    // the chip's flash afterwards
  std::string report;   // what the chip saw
};

std::string lastOf(const std::string& err) {
  const auto l = lines(err);
  return l.empty() ? "" : l.back();
}

// A pattern that is never 0xFF and differs from sector to sector: what the chip held.
std::string before(size_t n) {
  std::string f(n, '\0');
  for (size_t i = 0; i < n; ++i) f[i] = static_cast<char>((i / 1024 * 13 + i * 5 + 3) % 251);
  return f;
}

// One chip in a temp folder; lpc8xx runs against it with FILE standing for a file there.
class chipFiles : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.made()); }
  std::string file(const std::string& name) const { return dir_ / name; }
  const std::string& folder() const { return dir_.path(); }

  outcome run(std::vector<std::string> args, const std::vector<std::string>& simArgs,
              const std::string& flashIn) {
    outcome o;
    writeAll(file("flash-in.bin"), flashIn);
    std::vector<std::string> simArgv = {
        SIM_EXE,    "--link",           file("tty"),  "--flash-out",        file("out.bin"),
        "--report", file("report.txt"), "--flash-in", file("flash-in.bin"), "--idle-timeout",
        "20"};
    simArgv.insert(simArgv.end(), simArgs.begin(), simArgs.end());
    subprocess sim(simArgv);
    if (!simulatorUp(sim)) return o;
    std::vector<std::string> argv = {LPC8XX_EXE, "-p", file("tty")};
    argv.insert(argv.end(), args.begin(), args.end());
    subprocess tool(argv);
    o.status = tool.wait(60s);
    o.err = tool.err();
    o.last = lastOf(o.err);
    // The load's summary: the line before the one that says the chip waits in ISP mode.
    for (size_t at = 0; (at = o.err.find("wrote ", at)) != std::string::npos; ++at) {
      if (at == 0 || o.err[at - 1] == '\n') o.summary = o.err.substr(at, o.err.find('\n', at) - at);
    }
    sim.signal(SIGTERM);
    EXPECT_EQ(sim.wait(30s), 0) << sim.err();
    o.flash = readAll(file("out.bin"));
    o.report = readAll(file("report.txt"));
    return o;
  }

 private:
  tempDir dir_{"lpc8xx-files"};
};

// A piece of an image: data at an address.
struct piece {
  uint32_t addr;
  bytes data;
};

std::string hexOf(const std::vector<piece>& pieces) {
  std::string out;
  for (const piece& p : pieces) {
    for (size_t i = 0; i < p.data.size(); i += 16) {
      const size_t n = std::min<size_t>(16, p.data.size() - i);
      out += hexRecord(0, p.addr + static_cast<uint32_t>(i),
                       bytes(p.data.begin() + i, p.data.begin() + i + n)) +
             "\n";
    }
  }
  return out + ":00000001FF\n";
}

bytes concat(bytes a, const bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

bytes filler(size_t n, uint8_t seed) {
  bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 3);
  return b;
}

}  // namespace

// Each sector that holds none of the image's data keeps its content byte for byte; the
// sectors that do are erased, one P/E pair a run of them, and hold the data and 0xFF.
TEST_F(chipFiles, onlyTheSectorsThatHoldDataAreErased) {
  struct pieceCase {
    const char* what;
    std::vector<std::string> simArgs;
    size_t flashSize;
    std::vector<piece> pieces;
    std::vector<std::string> args;
    std::vector<std::string> erases;  // the E lines the chip saw
    std::string summary;              // how the closing line starts
  };
  const pieceCase cases[] = {
      {"a bootloader and its configuration at the far end of an LPC824",
       {"--part", "lpc824"},
       32768,
       {{0, program(1024)}, {0x7C00, filler(16, 7)}},
       {},
       {"E 0 0", "E 31 31"},
       "wrote 1040 bytes in 2 blocks, erased sectors 0 and 31, verified"},
      {"pieces in sectors 1-2, 5 and 7-8, read back",
       {"--part", "lpc812"},
       16384,
       {{0x700, filler(0x200, 1)}, {0x1400, filler(32, 2)}, {0x1FF8, filler(16, 3)}},
       {"--verify=read"},
       {"E 1 1", "E 2 2", "E 5 5", "E 7 7", "E 8 8"},  // each found to differ in turn
       "wrote 560 bytes in 5 blocks, erased sectors 1-2, 5 and 7-8, verified by reading back"},
      {"an LPC810's first and last sector",
       {},
       4096,
       {{0, program(256)}, {0xC00, filler(16, 4)}},
       {},
       {"E 0 0", "E 3 3"},
       "wrote 272 bytes in 2 blocks, erased sectors 0 and 3, verified"},
  };
  for (const pieceCase& c : cases) {
    SCOPED_TRACE(c.what);
    writeAll(file("app.hex"), hexOf(c.pieces));
    std::vector<std::string> args = {"load", file("app.hex")};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const std::string old = before(c.flashSize);
    const outcome o = run(args, c.simArgs, old);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_THAT(o.summary, StartsWith(c.summary));
    std::vector<std::string> erases;
    for (const std::string& l : reportLines(o.report, "line")) {
      if (l.rfind("E ", 0) == 0) erases.push_back(l);
    }
    EXPECT_THAT(erases, ElementsAreArray(c.erases));
    // The flash expected: sectors with data erased, then the data; all others as they were.
    std::string want = old;
    for (const piece& p : c.pieces) {
      for (uint32_t s = p.addr / 1024; s <= (p.addr + p.data.size() - 1) / 1024; ++s) {
        want.replace(s * 1024, 1024, 1024, '\xFF');
      }
    }
    for (const piece& p : c.pieces) want.replace(p.addr, p.data.size(), str(p.data));
    ASSERT_EQ(o.flash.size(), want.size());
    for (size_t s = 0; s < want.size() / 1024; ++s) {
      EXPECT_TRUE(o.flash.compare(s * 1024, 1024, want, s * 1024, 1024) == 0)
          << "sector " << s << " is not as it should be";
    }
  }
}

// An image that writes into sector 0 without the whole vector table would leave a chip
// that does not start: refused before anything is erased, unless --keep-checksum.
TEST_F(chipFiles, anImageWithoutTheVectorTableDoesNotEraseSectorZero) {
  const std::string old = before(4096);
  const std::string refusal =
      "the image writes into sector 0 but does not hold the whole vector table (0x00-0x1F; "
      "nothing at 0x%s): erasing sector 0 removes the table the chip has, so it would not "
      "start at reset; nothing was written: put the vector table into the image (or "
      "--keep-checksum writes it all the same)";
  const auto at = [&refusal](const char* where) {
    std::string s = refusal;
    return s.replace(s.find("%s"), 2, where);
  };
  writeAll(file("from16.hex"), hexOf({{0x10, filler(64, 9)}}));
  writeAll(file("short.bin"), str(program(16)));
  struct tableCase {
    const char* what;
    std::string name;
    std::string last;
  };
  const tableCase refused[] = {
      {"a HEX file from 0x10", "from16.hex", at("00")},
      {"a raw program of 16 bytes", "short.bin", at("10")},
  };
  for (const tableCase& c : refused) {
    SCOPED_TRACE(c.what);
    const outcome o = run({"load", file(c.name)}, {}, old);
    EXPECT_EQ(o.status, 1) << o.err;
    EXPECT_EQ(o.last, c.last);
    EXPECT_TRUE(o.flash == old) << "the flash changed";
  }
  const outcome kept = run({"load", "--keep-checksum", file("from16.hex")}, {}, old);
  EXPECT_EQ(kept.status, 0) << kept.err;
  EXPECT_THAT(kept.err, HasSubstr("warning: the image writes into sector 0 but does not hold "
                                  "the whole vector table"));
  std::string want = old;
  want.replace(0, 1024, 1024, '\xFF');
  want.replace(0x10, 64, str(filler(64, 9)));
  EXPECT_TRUE(kept.flash == want);
}

// What is no program for the chip is refused before the port is opened (the port named
// here does not exist, so any attempt to open it would end in another line).
TEST(lpc8xxFiles, aFileThatIsNoProgramNeverReachesThePort) {
  tempDir dir("lpc8xx-refused");
  ASSERT_TRUE(dir.made());
  const std::string hex = hexFile(program(1200));
  std::vector<std::string> hexLines = lines(hex);
  const auto withLine = [&hexLines](size_t at, const std::string& line) {
    std::string out;
    for (size_t i = 0; i < hexLines.size(); ++i)
      out += (i == at ? line + "\n" : "") + hexLines[i] + "\n";
    return out;
  };
  std::string nul = hexLines[2];
  nul[11] = '\0';
  std::string nulHex;
  for (size_t i = 0; i < hexLines.size(); ++i) nulHex += (i == 2 ? nul : hexLines[i]) + "\n";
  bytes noise(512);
  for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<uint8_t>(i * 37 + 11);
  bytes gzip = {0x1F, 0x8B, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03};
  gzip.insert(gzip.end(), noise.begin(), noise.end());
  bytes cutElf = elfFile({{1, program(256), 0, 0, 0}});
  cutElf.resize(cutElf.size() - 100);
  bytes objectElf = elfFile({{1, program(256), 0, 0, 0}});
  put16(objectElf, 16, 1);  // ET_REL
  const std::string other = "0x10000000-0x10002000";
  struct refusalCase {
    const char* what;
    std::string file;
    std::vector<std::string> parts;  // what the last line must say
  };
  const refusalCase cases[] = {
      {"HEX with a Latin-1 comment",
       withLine(0, "; (c) 2024 M\xFCller"),
       {"a damaged Intel HEX file: line 1 is not a valid record (a record starts with ':'): "
        "\"; (c) 2024 M\\xFCller\""}},
      {"HEX with a NUL inside a record",
       nulHex,
       {"a damaged Intel HEX file: line 3 is not a valid record (byte 0x00 in column 12 is not "
        "a hex digit)"}},
      {"HEX with a Ctrl-Z line",
       withLine(40, "\x1A"),
       {"a damaged Intel HEX file: line 41 is not a valid record (a record starts with ':')"}},
      {"HEX with an escape sequence line",
       withLine(5, "\x1B[2J"),
       {"a damaged Intel HEX file: line 6 is not a valid record (a record starts with ':')"}},
      {"S-records with a NUL",
       std::string("S0030000FC\n\0", 12) + srecFile(program(64)),
       {"a damaged S-record file: line 2 is not a valid record"}},
      {"gzip",
       str(gzip),
       {"gzip-compressed data: nothing was sent to the chip; unpack it and load what it holds, "
        "or --raw writes the file's bytes from 0 all the same"}},
      {"noise",
       str(noise),
       {"no vector table: its first word 0x7a55300b is no RAM address (a program starts with its "
        "stack pointer, " +
        other + "): nothing was sent to the chip"}},
      {"a stack pointer not word-aligned",
       str(concat(bytes{0x02, 0x04, 0x00, 0x10}, filler(60, 0))),
       {"no vector table: its first word 0x10000402 is no stack pointer (not word-aligned)"}},
      {"an even reset vector",
       str(concat(bytes{0x00, 0x04, 0x00, 0x10, 0xC0, 0, 0, 0}, filler(56, 0))),
       {"its second word 0x000000c0 is no reset vector (a Cortex-M0+ runs Thumb code only"}},
      {"an ELF file cut short",
       str(cutElf),
       {"an ELF file, but it is cut short", "build or copy it again"}},
      {"an object file",
       str(objectElf),
       {"an ELF file, but it is an object file (.o), not a linked program: link it into a "
        "program for the chip's flash"}},
  };
  for (const refusalCase& c : cases) {
    SCOPED_TRACE(c.what);
    writeAll(dir / "app.hex", c.file);
    subprocess tool({LPC8XX_EXE, "-p", dir / "no-such-port", "load", dir / "app.hex"});
    EXPECT_EQ(tool.wait(30s), 1);
    const std::string last = lastOf(tool.err());
    for (const std::string& p : c.parts) EXPECT_THAT(last, HasSubstr(p));
    EXPECT_THAT(tool.err(), Not(HasSubstr("no-such-port")));
  }
}

// --raw writes a file that is no program as it is, word 0x1C included; a program built for
// a larger part is refused once the chip has said which part it is, before any erase.
TEST_F(chipFiles, rawDataOnlyWhenAskedAndAProgramOnlyForItsPart) {
  const std::string old = before(4096);
  bytes noise(600);
  for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<uint8_t>(i * 37 + 11);
  writeAll(file("data.bin"), str(noise));
  const outcome o = run({"load", "--raw", file("data.bin")}, {}, old);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_THAT(o.err, HasSubstr("writing the file as data (--raw)"));
  std::string want = old;
  want.replace(0, 1024, 1024, '\xFF');
  want.replace(0, noise.size(), str(noise));
  EXPECT_TRUE(o.flash == want);

  bytes lpc824 = program(256);
  put32(lpc824, 0, 0x10002000);  // the top of an LPC824's 8 KB
  writeAll(file("lpc824.bin"), str(lpc824));
  const outcome other = run({"load", file("lpc824.bin")}, {}, old);
  EXPECT_EQ(other.status, 1) << other.err;
  EXPECT_EQ(other.last,
            file("lpc824.bin") +
                ": its vector table is not for LPC810M021FN8 (part id 0x00008100) (4 KB flash, "
                "1 KB RAM): its first word 0x10002000 is no RAM address (a program starts with "
                "its stack pointer, 0x10000000-0x10000400); nothing was erased or written: build "
                "it for this part");
  EXPECT_TRUE(other.flash == old) << "the flash changed";
}

// read writes the format its file's extension names; each file reads back as the flash.
TEST_F(chipFiles, readWritesTheFormatItsNameSays) {
  const std::string old = before(4096);
  const std::pair<const char*, const char*> names[] = {
      {"back.bin", "raw binary"}, {"back.HEX", "Intel HEX"}, {"back.ihex", "Intel HEX"},
      {"back.srec", "S-record"},  {"back.s19", "S-record"},  {"back.mot", "S-record"}};
  for (const auto& [name, format] : names) {
    SCOPED_TRACE(name);
    const outcome o = run({"read", "--size", "300", file(name)}, {}, old);
    EXPECT_EQ(o.status, 0) << o.err;
    const std::string got = readAll(file(name));
    flashImage img;
    std::string err;
    ASSERT_TRUE(readImage(bytes(got.begin(), got.end()), name, 4096, img, err)) << err;
    EXPECT_EQ(img.format, format);
    EXPECT_EQ(img.base, 0u);
    EXPECT_TRUE(str(img.bytes) == old.substr(0, 300));
  }
}

// read makes its file before the chip is asked anything, and replaces an old one only
// with a whole new one; nothing else is left in the folder.
TEST_F(chipFiles, readNeverLosesTheOldFile) {
  const std::string old = before(4096);
  const outcome missing = run({"read", file("none/back.bin")}, {}, old);
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.last,
            "open " + file("none/back.bin") + ": No such file or directory: nothing was read");
  EXPECT_THAT(reportLines(missing.report, "line"), IsEmpty()) << "the chip was asked";

  writeAll(file("backup.bin"), "the old backup");
  const outcome refused = run({"read", file("backup.bin")}, {"--refuse", "R:2:19"}, old);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(readAll(file("backup.bin")), "the old backup");
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder())) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_THAT(names, ElementsAreArray({"backup.bin", "flash-in.bin", "out.bin", "report.txt"}));
}

// A read that fills the disk leaves the old backup as it was (a 48 KB tmpfs, mounted in a
// namespace of the test's own; skipped where none can be made).
TEST_F(chipFiles, aFullDiskLeavesTheOldBackupWhole) {
  namespace fs = std::filesystem;
  fs::create_directory(file("M"));
  writeAll(file("backup.bin"), before(4096));
  writeAll(file("other.bin"), std::string(20 * 1024, 'x'));
  const std::string old = before(32768);
  writeAll(file("flash-in.bin"), old);
  std::vector<std::string> simArgv = {
      SIM_EXE,  "--link",     file("tty"),          "--part",
      "lpc824", "--flash-in", file("flash-in.bin"), "--idle-timeout",
      "20"};
  subprocess sim(simArgv);
  std::string slave;
  ASSERT_TRUE(sim.readLine(slave, 10s)) << sim.err();
  // In the namespace: mount, fill, read, and copy out what is left (the mount goes with it).
  const std::string script =
      "mount -t tmpfs -o size=48k lpc8xx-test \"$1\"/M 2>/dev/null || exit 77\n"
      "cp \"$1\"/backup.bin \"$1\"/other.bin \"$1\"/M/ || exit 78\n"
      "\"$2\" -p \"$1\"/tty read \"$1\"/M/backup.bin\n"
      "echo $? > \"$1\"/status\n"
      "cp \"$1\"/M/backup.bin \"$1\"/after.bin\n"
      "ls -A \"$1\"/M > \"$1\"/listing\n";
  subprocess ns({"/usr/bin/unshare", "-rm", "/bin/sh", "-c", script, "sh", folder(), LPC8XX_EXE});
  const int nsStatus = ns.wait(60s);
  sim.signal(SIGTERM);
  sim.wait(30s);
  if (nsStatus == 77 || nsStatus == 127 || !ns.started()) {
    GTEST_SKIP() << "no tmpfs can be mounted here (unshare -rm and mount): " << ns.err();
  }
  ASSERT_EQ(nsStatus, 0) << ns.err();
  EXPECT_EQ(readAll(file("status")), "1\n");
  EXPECT_THAT(ns.err(), HasSubstr("No space left on device (" + file("M/backup.bin") +
                                  " is left as it was)"));
  EXPECT_TRUE(readAll(file("after.bin")) == before(4096)) << "the old backup changed";
  EXPECT_EQ(readAll(file("listing")), "backup.bin\nother.bin\n");
}
