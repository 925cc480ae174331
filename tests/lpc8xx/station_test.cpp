// The station's parts that need no chip: its options, the serial number file's text, the
// log's records, the number taken under the lock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "lpc8xx/cli.h"
#include "lpc8xx/joblog.h"
#include "lpc8xx/serialfile.h"
#include "support/files.h"
#include "support/tempdir.h"

using ::testing::StartsWith;

TEST(parseLpc8xx, stationOptions) {
  struct stationCase {
    std::vector<std::string> argv;
    std::string error;  // expected prefix; "" when the line must parse
    // Null in the rows that expect an error, which the loop leaves before the call. A row with an
    // empty error must supply one, since calling an empty std::function throws.
    std::function<void(const lpc8xxOptions&)> check;
  };
  // The rows around 0x2F8 pin the limit of the number's last byte: four bytes end at 0x2FC and
  // pass, five end at 0x2FD and are refused. Ten digits from 0x2E0 end at 0x2EA, well clear of it.
  const stationCase cases[] = {
      {{"load", "a.bin", "-p", "/dev/ttyUSB0", "-p/dev/ttyUSB1", "--port", "/dev/ttyUSB2",
        "--repeat", "--log", "run.log", "--log-format=csv", "--serial-at", "0x3F0", "--serial-file",
        "next.txt"},
       "",
       [](const lpc8xxOptions& o) {
         // The three spellings, separate, joined and --port, add to one list in the order given.
         EXPECT_EQ(o.ports,
                   (std::vector<std::string>{"/dev/ttyUSB0", "/dev/ttyUSB1", "/dev/ttyUSB2"}));
         EXPECT_TRUE(o.repeat);
         EXPECT_EQ(o.logFile, "run.log");
         EXPECT_TRUE(o.logCsv);
         EXPECT_EQ(o.serialAt, 0x3F0u);
         EXPECT_EQ(o.serialFile, "next.txt");
       }},
      {{"load", "a.bin", "--all", "--serial-at=32", "--serial-file=n"},
       "",
       [](const lpc8xxOptions& o) {
         EXPECT_TRUE(o.allPorts);
         // Without 0x the address is decimal: 32 is 0x20, the first word after the refused 0x1C.
         EXPECT_EQ(o.serialAt, 32u);
         EXPECT_FALSE(o.logCsv);
       }},
      {{"info", "-p", "a", "-p", "b"}, "-p given 2 times: only load takes several ports", nullptr},
      {{"load", "x", "-p", "a", "-p", "a"}, "-p a given twice", nullptr},
      {{"load", "x", "-p", "a", "--all"}, "--all and -p exclude each other", nullptr},
      {{"load", "x", "--serial-at", "0x100"}, "--serial-at and --serial-file go together", nullptr},
      {{"load", "x", "--serial-file", "n"}, "--serial-at and --serial-file go together", nullptr},
      {{"load", "x", "--serial-at", "0x1C"}, "invalid value \"0x1C\" for --serial-at", nullptr},
      {{"load", "x", "--serial-at", "0x2FC"}, "invalid value \"0x2FC\" for --serial-at", nullptr},
      {{"load", "x", "--serial-at", "0x102"}, "invalid value \"0x102\" for --serial-at", nullptr},
      {{"load", "x", "--log-format", "xml"}, "invalid value \"xml\" for --log-format", nullptr},
      {{"load", "a.bin", "--serial-at", "0x3F0", "--serial-file", "n", "--serial-format", "dec:8"},
       "",
       [](const lpc8xxOptions& o) {
         // The word before the colon picks the kind, the number after it the count of digits, at
         // one byte each.
         EXPECT_EQ(o.serialAs.as, serialForm::kind::decimal);
         EXPECT_EQ(o.serialAs.digits, 8u);
       }},
      {{"load", "a.bin", "--serial-at", "0x3F0", "--serial-file", "n", "--serial-format=hex:8"},
       "",
       [](const lpc8xxOptions& o) { EXPECT_EQ(o.serialAs.as, serialForm::kind::hex); }},
      {{"load", "x", "--serial-format", "dec:8"},
       "--serial-format goes with --serial-at and --serial-file",
       nullptr},
      // Eight digits from 0x2F8 would cover the protection word; four end just before it.
      {{"load", "x", "--serial-at", "0x2F8", "--serial-file", "n", "--serial-format", "dec:5"},
       "--serial-at 0x2F8 with --serial-format dec:5 (5 bytes) reaches into the code read "
       "protection word (0x2FC)",
       nullptr},
      {{"load", "x", "--serial-at", "0x2F8", "--serial-file", "n", "--serial-format", "hex:4"},
       "",
       [](const lpc8xxOptions& o) { EXPECT_EQ(o.serialAs.bytes(), 4u); }},
      {{"load", "x", "--serial-at", "0x2E0", "--serial-file", "n", "--serial-format", "dec:10"},
       "",
       [](const lpc8xxOptions& o) { EXPECT_EQ(o.serialAs.bytes(), 10u); }},
      {{"load", "x", "--serial-format", "dec:11"}, "invalid value \"dec:11\" for --serial-format",
       nullptr},
      {{"load", "x", "--serial-format", "hex:9"}, "invalid value \"hex:9\" for --serial-format",
       nullptr},
      {{"load", "x", "--serial-format", "dec:0"}, "invalid value \"dec:0\" for --serial-format",
       nullptr},
      {{"load", "x", "--serial-format", "dec:"}, "invalid value \"dec:\" for --serial-format",
       nullptr},
      {{"load", "x", "--serial-format", "ascii"}, "invalid value \"ascii\" for --serial-format",
       nullptr},
      {{"read", "x", "--repeat"}, "--repeat is an option of load, not of read", nullptr},
      {{"info", "--log", "l"}, "--log is an option of load, not of info", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.argv));
    const lpc8xxParsed r = parseLpc8xx(c.argv);
    if (!c.error.empty()) {
      // Only the start has to match, so a message may go on after the expected text.
      EXPECT_THAT(r.error, StartsWith(c.error));
      continue;
    }
    // Stops the whole test, because the options of a line that failed to parse are not worth
    // checking.
    ASSERT_EQ(r.error, "");
    c.check(r.opts);
  }
}

// The bytes a serial number becomes in each form; a number too wide for its digits has none.
TEST(serialForm, encodesTheNumberAsAWordOrAsDigits) {
  // Wraps the text, one byte per character and no terminating NUL, in the optional that encode
  // returns, so that a refusal can be compared with nullopt in the same way.
  const auto bytes = [](const std::string& text) {
    return std::optional<std::vector<uint8_t>>(std::vector<uint8_t>(text.begin(), text.end()));
  };
  // A default serialForm is the binary word: four bytes, lowest first, whatever the number's size.
  serialForm word;
  EXPECT_EQ(word.encode(0x12345678), (std::optional<std::vector<uint8_t>>(
                                         std::vector<uint8_t>{0x78, 0x56, 0x34, 0x12})));
  // Short numbers are padded with zeros on the left. 99999999 just fills eight digits; 100000000
  // needs nine and gives nullopt instead of a cut number.
  const serialForm dec8{serialForm::kind::decimal, 8};
  EXPECT_EQ(dec8.encode(1000), bytes("00001000"));
  EXPECT_EQ(dec8.encode(99999999), bytes("99999999"));
  EXPECT_EQ(dec8.encode(100000000), std::nullopt);
  // The largest 32-bit number has ten digits, so this width holds every one of them.
  const serialForm dec10{serialForm::kind::decimal, 10};
  EXPECT_EQ(dec10.encode(4294967295u), bytes("4294967295"));
  // 0x3e8 is padded to four digits and its letters come out in upper case; 0x10000 needs a fifth
  // digit.
  const serialForm hex4{serialForm::kind::hex, 4};
  EXPECT_EQ(hex4.encode(0x3e8), bytes("03E8"));
  EXPECT_EQ(hex4.encode(0x10000), std::nullopt);
}

// What a serial file may hold, and what goes back: the next number, as wide, in its base.
TEST(serialText, parsedAndWrittenBackInItsOwnForm) {
  struct textCase {
    std::string text;
    bool good;
    // Wider than the 32 bits a serial number may have, so that the number after 4294967295 can
    // still be held and written.
    uint64_t value;
    std::string next;  // the text for value + 1
  };
  // Width counts the leading zeros: 0099 goes back as 0100. Surrounding blanks and the CR are
  // dropped, and a missing newline is added. After the last number, 4294967295, the text written
  // is 4294967296, which the next row shows is refused when read again.
  const textCase cases[] = {
      {"1000\n", true, 1000, "1001\n"},
      {"  0099 \r\n", true, 99, "0100\n"},
      {"0x00FF", true, 255, "0x0100\n"},
      {"4294967295", true, 4294967295u, "4294967296\n"},
      {"4294967296", false, 0, ""},
      {"", false, 0, ""},
      {"12 13", false, 0, ""},
      {"-5", false, 0, ""},
      {"0x", false, 0, ""},
  };
  for (const textCase& c : cases) {
    SCOPED_TRACE(c.text);
    const auto t = parseSerialText(c.text);
    // Must stop here on a mismatch: the lines below dereference t, which is undefined when it is
    // empty.
    ASSERT_EQ(t.has_value(), c.good);
    if (!c.good) continue;
    EXPECT_EQ(t->value, c.value);
    EXPECT_EQ(serialTextFor(*t, t->value + 1), c.next);
  }
}

// One line each, whatever the fields hold; CSV quotes what needs it.
TEST(boardRecord, oneLineInEitherForm) {
  boardRecord r;
  r.time = "2026-12-18T05:30:00Z";
  r.port = "/dev/ttyUSB0";
  r.part = "LPC810M021FN8";
  r.partId = 33024;
  r.bootCode = "1.0";
  r.uid = "0123456789abcdef0123456789abcdef";
  // Quotes and a comma: JSON escapes the quotes with backslashes, CSV doubles them and quotes the
  // whole field.
  r.image = "my \"app\",v2.bin";
  r.sha256 = "ab";
  r.serial = 1001;
  r.sectors = "0-3";
  r.verify = "echo";
  r.failure = "timeout on /dev/ttyUSB0 after 3.0 s: line\none\x01";
  r.seconds = 2.345;
  EXPECT_EQ(recordJson(r),
            "{\"time\":\"2026-12-18T05:30:00Z\",\"port\":\"/dev/ttyUSB0\",\"part\":"
            "\"LPC810M021FN8\",\"part_id\":33024,\"boot_code\":\"1.0\",\"unique_id\":"
            "\"0123456789abcdef0123456789abcdef\",\"image\":\"my \\\"app\\\",v2.bin\","
            "\"sha256\":\"ab\",\"serial\":1001,\"sectors\":\"0-3\",\"verify\":\"echo\","
            "\"result\":\"failed\",\"failure\":\"timeout on /dev/ttyUSB0 after 3.0 s: "
            "line\\u000aone\\u0001\",\"seconds\":2.35}\n");
  EXPECT_EQ(recordCsv(r),
            "2026-12-18T05:30:00Z,/dev/ttyUSB0,LPC810M021FN8,33024,1.0,"
            "0123456789abcdef0123456789abcdef,\"my \"\"app\"\",v2.bin\",ab,1001,0-3,echo,failed,"
            "timeout on /dev/ttyUSB0 after 3.0 s: line one\x01,2.35\n");
  // Chip fields, serial, sectors and failure print as null in JSON when unset, while time, image,
  // sha256 and verify print as empty strings.
  boardRecord early;  // a board whose port did not open: nothing known of the chip
  early.port = "p";
  early.passed = true;
  EXPECT_EQ(recordJson(early),
            "{\"time\":\"\",\"port\":\"p\",\"part\":null,\"part_id\":null,\"boot_code\":null,"
            "\"unique_id\":null,\"image\":\"\",\"sha256\":\"\",\"serial\":null,\"sectors\":null,"
            "\"verify\":\"\",\"result\":\"passed\",\"failure\":null,\"seconds\":0.00}\n");
  // Counting commas compares the number of columns only while no field holds one. That is why the
  // row comes from early: the comma in r's image name would count as a separator.
  const std::string header = csvHeader();
  const std::string row = recordCsv(early);
  EXPECT_EQ(std::count(header.begin(), header.end(), ','), std::count(row.begin(), row.end(), ','));
}

// Threads of one station take numbers at once: each one once, and the file ends past them.
TEST(serialFile, threadsNeverShareANumber) {
  tempDir dir("lpc8xx-serial");
  ASSERT_TRUE(dir.made());
  const std::string name = dir / "next.txt";
  writeAll(name, "500\n");
  serialFile f(name);
  // Sized before any thread starts, so the references stay valid; each thread appends to its own
  // vector and needs no lock for it.
  std::vector<std::vector<uint32_t>> got(4);
  std::vector<std::thread> threads;
  for (auto& mine : got) {
    threads.emplace_back([&f, &mine] {
      for (int k = 0; k < 50; ++k) mine.push_back(f.take());
    });
  }
  for (std::thread& t : threads) t.join();
  std::set<uint32_t> all;
  for (const auto& mine : got) all.insert(mine.begin(), mine.end());
  // A number taken twice would collapse in the set. 4 threads times 50 takes make 200, and 200
  // different numbers from 500 to 699 leave no gap either.
  EXPECT_EQ(all.size(), 200u);
  EXPECT_EQ(*all.begin(), 500u);
  EXPECT_EQ(*all.rbegin(), 699u);
  EXPECT_EQ(readAll(name), "700\n");
}

// Two processes (two stations) take numbers from one file as fast as they can: the lock
// keeps every read-and-write-back whole, so no number comes twice.
TEST(serialFile, processesNeverShareANumber) {
  tempDir dir("lpc8xx-serial");
  ASSERT_TRUE(dir.made());
  const std::string name = dir / "next.txt";
  writeAll(name, "1\n");
  constexpr int perProcess = 300;
  std::vector<pid_t> children;
  for (int k = 0; k < 2; ++k) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child ends in _exit, so it neither runs on into the parent's half of the test nor
    // destroys its copies of objects such as dir.
    if (pid == 0) {
      std::string taken;
      // Made after the fork, so each process has its own object, as two stations would.
      serialFile f(name);
      for (int i = 0; i < perProcess; ++i) taken += std::to_string(f.take()) + "\n";
      // The parent cannot see the child's memory, so the numbers come back through a file, one for
      // each child.
      writeAll(dir / ("taken" + std::to_string(k)), taken);
      ::_exit(0);
    }
    children.push_back(pid);
  }
  for (const pid_t pid : children) {
    int st = 0;
    // Waiting also guarantees that both lists are completely written before they are read below.
    ASSERT_EQ(::waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  }
  std::set<std::string> all;
  for (int k = 0; k < 2; ++k) {
    const auto mine = lines(readAll(dir / ("taken" + std::to_string(k))));
    // Checked for each child before merging, so a short list is told apart from a shared number.
    EXPECT_EQ(mine.size(), static_cast<size_t>(perProcess));
    all.insert(mine.begin(), mine.end());
  }
  EXPECT_EQ(all.size(), 2u * perProcess);
  // Starting at 1, 600 takes hand out 1 to 600 and leave 601 as the next.
  EXPECT_EQ(readAll(name), std::to_string(2 * perProcess + 1) + "\n");
}

// A file that holds no number, or none at all, ends the run before any board is touched.
TEST(serialFile, aBadFileIsFatal) {
  tempDir dir("lpc8xx-serial");
  ASSERT_TRUE(dir.made());
  writeAll(dir / "bad.txt", "next\n");
  logCaptureStart();
  // Constructing on an existing file with bad text succeeds; the failure comes from take(). A
  // missing file already fails in the constructor.
  serialFile bad(dir / "bad.txt");
  EXPECT_THROW(bad.take(), fatalExit);
  EXPECT_THROW(serialFile(dir / "missing.txt"), fatalExit);
  const std::string log = logCaptureStop();
  EXPECT_THAT(log, ::testing::HasSubstr("does not hold a serial number"));
  EXPECT_THAT(log, ::testing::HasSubstr("must exist and hold the next number"));
}
