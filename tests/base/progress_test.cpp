#include "base/progress.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

using namespace std::chrono_literals;

TEST(progressText, tellsRateAndTimeLeftOnceThereIsARate) {
  struct textCase {
    size_t done;
    size_t total;
    std::chrono::milliseconds elapsed;
    const char* expected;
  };
  const textCase cases[] = {
      {0, 4096, 0ms, "write 0/4096 bytes"},
      {1024, 4096, 100ms, "write 1024/4096 bytes"},  // too early for a rate
      {1024, 4096, 1000ms, "write 1024/4096 bytes, 1.0 kB/s, 0:03 left"},
      {512, 4096, 1000ms, "write 512/4096 bytes, 512 B/s, 0:07 left"},
      {64, 32768, 1000ms, "write 64/32768 bytes, 64 B/s, 8:31 left"},
      {4096, 4096, 400ms, "write 4096/4096 bytes, 10.2 kB/s"},  // done: nothing left to tell
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(progressLine::text("write", c.done, c.total, c.elapsed), c.expected);
  }
}

namespace {

// What a terminal's line shows after `out`: a carriage return goes back to the start,
// every other byte overwrites the column it lands on.
std::string screenLine(const std::string& out) {
  std::string line;
  size_t col = 0;
  for (const char ch : out) {
    if (ch == '\r') {
      col = 0;
      continue;
    }
    if (col < line.size()) {
      line[col] = ch;
    } else {
      line += ch;
    }
    ++col;
  }
  return line;
}

std::string trimmed(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

constexpr char endMark[] = "#end";

// A child with stderr on `fd`: the progress a run draws, thousands of updates in a tight
// loop, a second, shorter phase, clear(), and the end mark.
pid_t drawInChild(int fd, int closeFd) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::dup2(fd, STDERR_FILENO);
  if (closeFd >= 0) ::close(closeFd);
  {
    progressLine p(progressLine::onTerminal());
    p.phase("write", 4096);
    for (size_t done = 1; done <= 4096; ++done) p.update(done);
    p.phase("go", 1);
    p.clear();
  }
  std::fputs(endMark, stderr);
  std::fflush(stderr);
  ::_exit(0);
}

// Everything read from `fd` up to the end mark, failing the test after 10 s.
std::string readToMark(int fd) {
  std::string out;
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (out.find(endMark) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) {
      ADD_FAILURE() << "no end mark in time; got " << out.size() << " bytes";
      break;
    }
    char buf[4096];
    const ssize_t got = ::read(fd, buf, sizeof buf);
    if (got <= 0) break;
    out.append(buf, static_cast<size_t>(got));
  }
  return out;
}

int reap(pid_t pid) {
  int st = 0;
  return ::waitpid(pid, &st, 0) == pid && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

}  // namespace

// On a terminal: the line is drawn in place (no line ends), seldom however often it is
// updated, each drawing covers what a longer one before it left, and clear() leaves the
// line blank for what comes next.
TEST(progressLine, onATerminalUpdatesOneLineInPlaceAndClearsIt) {
  int master = -1;
  int slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  const pid_t child = drawInChild(slave, master);
  ASSERT_GT(child, 0);
  ::close(slave);
  const std::string out = readToMark(master);
  ::close(master);
  EXPECT_EQ(reap(child), 0);

  EXPECT_EQ(out.find('\n'), std::string::npos) << out;
  EXPECT_EQ(out.rfind("\rwrite 0/4096 bytes", 0), 0u) << out;
  const std::string last = "write 4096/4096 bytes";
  EXPECT_NE(out.find("\r" + last), std::string::npos) << out;
  // 4096 updates in well under a redraw interval: the first drawing, the last, and at
  // most a few between.
  size_t drawings = 0;
  for (size_t at = out.find("\rwrite"); at != std::string::npos; at = out.find("\rwrite", at + 1))
    ++drawings;
  EXPECT_GE(drawings, 2u);
  EXPECT_LE(drawings, 5u) << out;
  // The shorter phase pads over the rest of the longer line before it.
  const size_t go = out.find("\rgo 0/1 bytes");
  ASSERT_NE(go, std::string::npos) << out;
  EXPECT_EQ(trimmed(screenLine(out.substr(0, out.find('\r', go + 1)))), "go 0/1 bytes");
  // After clear() the next text starts on a clean line.
  EXPECT_EQ(trimmed(screenLine(out)), endMark) << out;
}

// Not on a terminal (a pipe, a file): nothing but what the caller writes itself.
TEST(progressLine, elsewhereDrawsNothing) {
  int fds[2] = {-1, -1};
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = drawInChild(fds[1], fds[0]);
  ASSERT_GT(child, 0);
  ::close(fds[1]);
  const std::string out = readToMark(fds[0]);
  ::close(fds[0]);
  EXPECT_EQ(reap(child), 0);
  EXPECT_EQ(out, endMark);
}
