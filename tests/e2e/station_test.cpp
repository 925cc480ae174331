// lpc8xx load as a station against several simulated boards, each on its own
// pseudo-terminal: many at once, each numbered and logged, kills at any moment, and
// --repeat with boards swapped.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/files.h"
#include "support/subprocess.h"
#include "support/tempdir.h"

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;
using namespace std::chrono_literals;

namespace {

constexpr uint32_t serialAddr = 0x100;

// A program's vector table (a stack in the LPC810's RAM, a Thumb reset vector in flash),
// then bytes that differ from block to block, none of them a whole block of 0xFF.
std::string image(size_t n) {
  std::string data(n, '\0');
  for (size_t i = 0; i < n; ++i) data[i] = static_cast<char>(i * 7 + i / 256);
  data.replace(0, 8, std::string("\x00\x04\x00\x10\xC1\x00\x00\x00", 8));
  return data;
}

uint32_t wordAt(const std::string& s, size_t at) {
  uint32_t w = 0;
  for (size_t i = 0; i < 4; ++i)
    w |= static_cast<uint32_t>(static_cast<uint8_t>(s[at + i])) << (8 * i);
  return w;
}

// A JSON record's field: the string without its quotes, a number as written, or "null".
std::string field(const std::string& record, const std::string& name) {
  const std::regex re("\"" + name + "\":(\"([^\"\\\\]|\\\\.)*\"|[^,}]*)");
  std::smatch m;
  if (!std::regex_search(record, m, re)) return "<none>";
  const std::string v = m[1];
  return v.size() >= 2 && v.front() == '"' ? v.substr(1, v.size() - 2) : v;
}

// The log's records; every line must be a whole one.
std::vector<std::string> records(const std::string& path) {
  std::vector<std::string> out;
  for (const std::string& l : lines(readAll(path))) {
    EXPECT_THAT(l, MatchesRegex("\\{\"time\":.*\"seconds\":[0-9.]+\\}")) << "a torn record";
    out.push_back(l);
  }
  return out;
}

// Waits until the file's text passes `ok`, on inotify events; false at the deadline.
template <typename pred>
bool waitForFile(const std::string& path, pred ok, std::chrono::seconds limit) {
  const int in = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  const std::string dir = path.substr(0, path.rfind('/'));
  ::inotify_add_watch(in, dir.c_str(), IN_MODIFY | IN_CREATE | IN_CLOSE_WRITE);
  const auto deadline = subprocess::clock::now() + limit;
  bool found = false;
  while (!(found = ok(readAll(path)))) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - subprocess::clock::now());
    pollfd p{in, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char events[4096];
    while (::read(in, events, sizeof events) > 0) {
    }
  }
  ::close(in);
  return found;
}

bool waitForLines(const std::string& path, size_t count, std::chrono::seconds limit) {
  return waitForFile(
      path, [count](const std::string& text) { return lines(text).size() >= count; }, limit);
}

// How many times the chip's report shows the command line `cmd`.
long commands(const std::string& report, const std::string& cmd) {
  const std::vector<std::string> l = reportLines(report, "line");
  return std::count(l.begin(), l.end(), cmd);
}

// Seconds of CPU the children waited for so far have used.
double childrenCpu() {
  rusage ru{};
  ::getrusage(RUSAGE_CHILDREN, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

class station : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.made());
    writeAll(file("app.bin"), image(4096));
  }

  std::string file(const std::string& name) const { return dir_ / name; }

  // A simulated board on link `name`; its flash goes to name.flash when it ends.
  void startBoard(const std::string& name, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {SIM_EXE,
                                     "--link",
                                     file(name),
                                     "--flash-out",
                                     file(name + ".flash"),
                                     "--report",
                                     file(name + ".report"),
                                     "--idle-timeout",
                                     "30"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    boards_[name] = std::make_unique<subprocess>(argv);
    std::string slave;
    ASSERT_TRUE(boards_[name]->readLine(slave, 10s)) << boards_[name]->err();
  }

  // Ends a board (SIGTERM) and returns its flash.
  std::string endBoard(const std::string& name) {
    auto it = boards_.find(name);
    if (it == boards_.end()) return "";
    it->second->signal(SIGTERM);
    EXPECT_EQ(it->second->wait(30s), 0) << name << ": " << it->second->err();
    boards_.erase(it);
    return readAll(file(name + ".flash"));
  }

  std::vector<std::string> stationArgs(const std::vector<std::string>& ports,
                                       const std::vector<std::string>& extra) {
    std::vector<std::string> argv = {LPC8XX_EXE, "load", file("app.bin")};
    for (const std::string& p : ports) argv.insert(argv.end(), {"-p", file(p)});
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
  }

  tempDir dir_{"lpc8xx-station"};
  std::map<std::string, std::unique_ptr<subprocess>> boards_;
};

std::vector<std::string> names(const std::string& prefix, int n) {
  std::vector<std::string> out;
  for (int k = 1; k <= n; ++k) out.push_back(prefix + std::to_string(k));
  return out;
}

}  // namespace

// Eight paced boards load at once in little more than one board's time, each with its own
// number in flash and one whole record in the log; the station sleeps while the wire works.
TEST_F(station, eightBoardsAtOnceEachNumberedAndLogged) {
  writeAll(file("next.txt"), "100\n");
  const std::vector<std::string> serialArgs = {"--serial-at", "0x100", "--serial-file",
                                               file("next.txt")};
  startBoard("one", {"--pace"});
  auto args = serialArgs;
  args.insert(args.end(), {"--log", file("one.log")});
  const auto t1 = subprocess::clock::now();
  subprocess single(stationArgs({"one"}, args));
  ASSERT_EQ(single.wait(60s), 0) << single.err();
  [[maybe_unused]] const std::chrono::duration<double> oneBoard = subprocess::clock::now() - t1;
  endBoard("one");

  const std::vector<std::string> ports = names("tty", 8);
  for (const std::string& p : ports) startBoard(p, {"--pace"});
  args = serialArgs;
  args.insert(args.end(), {"--log", file("eight.log")});
  const double cpuBefore = childrenCpu();
  const auto t8 = subprocess::clock::now();
  subprocess eight(stationArgs(ports, args));
  ASSERT_EQ(eight.wait(60s), 0) << eight.err();
  [[maybe_unused]] const std::chrono::duration<double> eightBoards = subprocess::clock::now() - t8;
  [[maybe_unused]] const double cpu = childrenCpu() - cpuBefore;
#ifndef __SANITIZE_ADDRESS__  // the sanitizers' own work is no measure of the station's
  EXPECT_LE(eightBoards.count(), 1.3 * oneBoard.count())
      << "one board " << oneBoard.count() << " s, eight " << eightBoards.count() << " s";
  EXPECT_LT(cpu / eightBoards.count() / 8, 0.05) << cpu << " s of CPU";
#endif

  const std::vector<std::string> err = lines(eight.err());
  ASSERT_FALSE(err.empty());
  EXPECT_EQ(err.back(), "8 of 8 boards passed");
  EXPECT_EQ(std::count_if(err.begin(), err.end(),
                          [](const std::string& l) { return l.find(": passed: ") != l.npos; }),
            8);
  const std::vector<std::string> recs = records(file("eight.log"));
  ASSERT_EQ(recs.size(), 8u);
  std::set<std::string> serials;
  std::set<std::string> uids;
  const std::string img = image(4096);
  for (const std::string& r : recs) {
    SCOPED_TRACE(r);
    EXPECT_EQ(field(r, "result"), "passed");
    EXPECT_EQ(field(r, "part"), "LPC810M021FN8");
    EXPECT_EQ(field(r, "part_id"), "33024");
    EXPECT_EQ(field(r, "boot_code"), "1.0");
    EXPECT_EQ(field(r, "sectors"), "0-3");
    EXPECT_EQ(field(r, "verify"), "echo");
    EXPECT_EQ(field(r, "failure"), "null");
    EXPECT_THAT(field(r, "unique_id"), MatchesRegex("[0-9a-f]{32}"));
    EXPECT_THAT(field(r, "sha256"), MatchesRegex("[0-9a-f]{64}"));
    serials.insert(field(r, "serial"));
    uids.insert(field(r, "unique_id"));
    const std::string port = field(r, "port");
    const std::string flash = endBoard(port.substr(port.rfind('/') + 1));
    ASSERT_EQ(flash.size(), 4096u);
    EXPECT_EQ(std::to_string(wordAt(flash, serialAddr)), field(r, "serial"));
    EXPECT_EQ(flash.substr(0x20, serialAddr - 0x20), img.substr(0x20, serialAddr - 0x20));
    EXPECT_EQ(flash.substr(serialAddr + 4), img.substr(serialAddr + 4));
  }
  EXPECT_EQ(serials,
            (std::set<std::string>{"101", "102", "103", "104", "105", "106", "107", "108"}));
  EXPECT_EQ(uids.size(), 8u);
  EXPECT_EQ(readAll(file("next.txt")), "109\n");
}

// A serial number as text: two boards take "FFFE" and "FFFF" at 0x3F0; the next number
// needs five hexadecimal digits, so its board fails before anything is written, the log
// says so with the number, and the number is not given again.
TEST_F(station, aSerialNumberAsDigitsAndOneThatDoesNotFit) {
  writeAll(file("next.txt"), "0xFFFE\n");
  const std::vector<std::string> args = {"--serial-at",     "0x3F0", "--serial-file",
                                         file("next.txt"), "--serial-format", "hex:4",
                                         "--log",          file("run.log")};
  startBoard("a");
  startBoard("b");
  subprocess two(stationArgs({"a", "b"}, args));
  ASSERT_EQ(two.wait(60s), 0) << two.err();
  std::set<std::string> texts;
  for (const char* b : {"a", "b"}) {
    const std::string flash = endBoard(b);
    ASSERT_EQ(flash.size(), 4096u);
    texts.insert(flash.substr(0x3F0, 4));
    EXPECT_EQ(flash.substr(0x3F4, 12), image(4096).substr(0x3F4, 12));
  }
  EXPECT_EQ(texts, (std::set<std::string>{"FFFE", "FFFF"}));

  startBoard("c");
  subprocess third(stationArgs({"c"}, args));
  EXPECT_EQ(third.wait(60s), 1) << third.err();
  EXPECT_THAT(third.err(), HasSubstr("serial number 65536 does not fit in --serial-format "
                                     "hex:4 (4 bytes): the board was not written"));
  const std::vector<std::string> recs = records(file("run.log"));
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(field(recs[2], "result"), "failed");
  EXPECT_EQ(field(recs[2], "serial"), "65536");
  EXPECT_EQ(readAll(file("next.txt")), "0x10001\n");
  // Nothing was erased: the chip's flash is as blank as it came.
  EXPECT_EQ(endBoard("c"), std::string(4096, '\xFF'));
}

// A board that fails and a port that is missing: the others pass, the status is 1, the
// last line names both ports and why; the refused board keeps its number in the log.
TEST_F(station, failuresAreNamedLastAndLoggedWithTheirNumber) {
  writeAll(file("next.txt"), "7\n");
  startBoard("good");
  startBoard("refusing", {"--refuse", "C:2:9"});
  subprocess s(stationArgs({"good", "refusing", "missing"},
                           {"--log", file("run.csv"), "--log-format", "csv", "--serial-at", "0x200",
                            "--serial-file", file("next.txt")}));
  EXPECT_EQ(s.wait(60s), 1);
  const std::vector<std::string> err = lines(s.err());
  ASSERT_FALSE(err.empty());
  EXPECT_THAT(err.back(), StartsWith("1 of 3 boards passed; failed: "));
  EXPECT_THAT(err.back(), HasSubstr(file("refusing") + " (\"C "));
  EXPECT_THAT(err.back(), HasSubstr("9 SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION"));
  // Its line says, from its own thread, what its flash holds and what to do.
  EXPECT_THAT(err.back(),
              HasSubstr("; the flash holds part of the image, and the chip will stay in ISP mode "
                        "at reset because its vector table is written last: reset the chip into "
                        "ISP mode (hold PIO0_1 low while resetting it) and load it again)"));
  EXPECT_THAT(err.back(), HasSubstr(file("missing") + " (open " + file("missing")));
  const std::vector<std::string> csv = lines(readAll(file("run.csv")));
  ASSERT_EQ(csv.size(), 4u);
  EXPECT_EQ(csv[0],
            "time,port,part,part_id,boot_code,unique_id,image,sha256,serial,sectors,verify,"
            "result,failure,seconds");
  std::map<std::string, std::string> byPort;
  for (size_t k = 1; k < csv.size(); ++k) {
    const size_t comma = csv[k].find(',', csv[k].find(',') + 1);
    byPort[csv[k].substr(csv[k].find(',') + 1, comma - csv[k].find(',') - 1)] = csv[k];
  }
  EXPECT_THAT(byPort[file("good")], HasSubstr(",echo,passed,,"));
  EXPECT_THAT(byPort[file("refusing")], HasSubstr(",echo,failed,\"\"\"C "));
  EXPECT_THAT(byPort[file("missing")], MatchesRegex(".*,,,,,.*,,,echo,failed,open .*"));
  // Numbers 7 and 8 went to the two boards that answered; the missing one took none.
  std::set<std::string> numbers;
  for (const std::string& port : {file("good"), file("refusing")}) {
    const std::string& row = byPort[port];
    const std::regex serial(",[0-9a-f]{64},([0-9]+),");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(row, m, serial)) << row;
    numbers.insert(m[1]);
  }
  EXPECT_EQ(numbers, (std::set<std::string>{"7", "8"}));
  EXPECT_EQ(readAll(file("next.txt")), "9\n");
}

// Two stations share one serial file and load board after board while they are killed at
// random moments: no number is ever given twice, every passed board's flash holds the
// number its record names, no record is torn, and the file never goes back.
TEST_F(station, twoStationsSharingASerialFileSurviveKills) {
  writeAll(file("next.txt"), "5000\n");
  std::mt19937 random(12345);
  uint64_t lastNext = 5000;
  std::map<std::string, std::string> flashOf;  // port -> its flash after the round
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::unique_ptr<subprocess>> stations;
    for (const char* who : {"a", "b"}) {
      const std::vector<std::string> ports =
          names(std::string(who) + std::to_string(round) + "-", 3);
      for (const std::string& p : ports) startBoard(p);
      stations.push_back(std::make_unique<subprocess>(
          stationArgs(ports, {"--log", file(std::string(who) + ".log"), "--serial-at", "0x100",
                              "--serial-file", file("next.txt")})));
    }
    // The kill is the fault under test: its moment is random, nothing waits on it.
    for (auto& s : stations) {
      if (random() % 3 != 0) continue;
      std::this_thread::sleep_for(std::chrono::milliseconds(random() % 120));
      s->signal(SIGKILL);
    }
    for (auto& s : stations) EXPECT_NE(s->wait(60s), -1);
    std::vector<std::string> ended;
    for (const auto& [name, b] : boards_) ended.push_back(name);
    for (const std::string& name : ended) flashOf[file(name)] = endBoard(name);
    const uint64_t next = std::stoull(readAll(file("next.txt")));
    EXPECT_GE(next, lastNext) << "the serial file went back";
    lastNext = next;
  }
  std::set<uint64_t> seen;
  size_t passed = 0;
  for (const char* log : {"a.log", "b.log"}) {
    for (const std::string& r : records(file(log))) {
      SCOPED_TRACE(r);
      const std::string serial = field(r, "serial");
      ASSERT_NE(serial, "null");
      EXPECT_TRUE(seen.insert(std::stoull(serial)).second) << "number given twice";
      EXPECT_LT(std::stoull(serial), lastNext);
      if (field(r, "result") != "passed") continue;
      ++passed;
      const std::string& flash = flashOf[field(r, "port")];
      ASSERT_EQ(flash.size(), 4096u);
      EXPECT_EQ(std::to_string(wordAt(flash, serialAddr)), serial);
    }
  }
  EXPECT_GT(passed, 12u) << "too few boards got through to show anything";
}

// --repeat: a board done is not loaded again while it stays; the next one seated on the
// port is; Ctrl-C ends the station with the closing line.
TEST_F(station, repeatLoadsEachNewBoardOnceUntilCtrlC) {
  startBoard("slot", {"--sessions", "0"});
  subprocess s(stationArgs({"slot"}, {"--repeat", "--log", file("run.log")}));
  ASSERT_TRUE(waitForLines(file("run.log"), 1, 30s)) << s.err();
  // Two more questions (N) to the same board, the first of them answered in full: it is
  // left alone.
  ASSERT_TRUE(waitForFile(
      file("slot.report"), [](const std::string& r) { return commands(r, "N") >= 3; }, 30s));
  EXPECT_EQ(commands(readAll(file("slot.report")), "E 0 0"), 1);
  const std::string firstFlash = endBoard("slot");
  startBoard("slot", {"--sessions", "0"});  // the next board, seated on the same port
  ASSERT_TRUE(waitForLines(file("run.log"), 2, 30s)) << s.err();
  s.signal(SIGINT);
  EXPECT_EQ(s.wait(30s), 0) << s.err();
  const std::vector<std::string> recs = records(file("run.log"));
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(field(recs[0], "result"), "passed");
  EXPECT_EQ(field(recs[1], "result"), "passed");
  EXPECT_NE(field(recs[0], "unique_id"), field(recs[1], "unique_id"));
  EXPECT_THAT(s.err(), EndsWith("2 of 2 boards passed\n"));
  EXPECT_EQ(commands(readAll(file("slot.report")), "E 0 0"), 1) << "the second board once";
  EXPECT_EQ(firstFlash.substr(0x20), image(4096).substr(0x20));
}

// Ctrl-C while boards are being written: they finish, are logged, and the station ends
// with status 0; a second Ctrl-C stops the boards in progress too.
TEST_F(station, ctrlCLetsTheBoardsInProgressFinish) {
  for (const int presses : {1, 2}) {
    SCOPED_TRACE(presses);
    const std::string log = file("run" + std::to_string(presses) + ".log");
    const std::vector<std::string> ports = names("c" + std::to_string(presses) + "-", 2);
    for (const std::string& p : ports) startBoard(p, {"--pace"});
    subprocess s(stationArgs(ports, {"--repeat", "--log", log}));
    for (const std::string& p : ports) {
      ASSERT_TRUE(waitForFile(
          file(p + ".report"), [](const std::string& r) { return commands(r, "E 0 0") > 0; }, 30s));
    }
    s.signal(SIGINT);
    ASSERT_TRUE(
        s.waitForErr("SIGINT: the station stops once the boards in progress are done", 30s));
    if (presses == 2) s.signal(SIGINT);
    EXPECT_EQ(s.wait(30s), presses == 1 ? 0 : 128 + SIGINT) << s.err();
    const std::vector<std::string> done = records(log);
    ASSERT_EQ(done.size(), 2u);
    for (const std::string& r : done) {
      EXPECT_EQ(field(r, "result"), presses == 1 ? "passed" : "failed") << r;
    }
    if (presses == 2) {
      EXPECT_THAT(s.err(), HasSubstr("interrupted by SIGINT"));
    }
    for (const std::string& p : ports) endBoard(p);
  }
}
