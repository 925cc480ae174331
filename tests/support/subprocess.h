#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

// A child process with its stdout and stderr on pipes. Every wait takes a deadline
// and reports a miss instead of hanging; the destructor kills what is still running.
class subprocess {
 public:
  using clock = std::chrono::steady_clock;

  // How the child's standard streams start: stdout and stderr on our pipes, or all
  // three closed (as `<&- >&- 2>&-` leaves them).
  enum class stdio { piped, closed };

  explicit subprocess(const std::vector<std::string>& argv, stdio streams = stdio::piped) {
    int out[2] = {-1, -1};
    int err[2] = {-1, -1};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (streams == stdio::closed) {
      for (int fd = 0; fd <= 2; ++fd) posix_spawn_file_actions_addclose(&fa, fd);
    } else {
      if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
        posix_spawn_file_actions_destroy(&fa);
        return;
      }
      posix_spawn_file_actions_adddup2(&fa, out[1], 1);
      posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (::posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    if (streams == stdio::closed) return;
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  ~subprocess() {
    if (pid_ > 0 && status_ < 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
    if (err_ >= 0) ::close(err_);
  }
  subprocess(const subprocess&) = delete;
  subprocess& operator=(const subprocess&) = delete;

  bool started() const { return pid_ > 0; }
  void signal(int sig) const {
    if (pid_ > 0 && status_ < 0) ::kill(pid_, sig);
  }

  // Sends SIGSTOP and returns once the child has stopped (a stop cannot be refused, so this
  // wait ends); false when it exited instead. signal(SIGCONT) lets it go on.
  bool stop() {
    if (pid_ <= 0 || status_ >= 0) return false;
    ::kill(pid_, SIGSTOP);
    int st = 0;
    pid_t r = -1;
    while ((r = ::waitpid(pid_, &st, WUNTRACED)) < 0 && errno == EINTR) {
    }
    if (r == pid_ && WIFSTOPPED(st)) return true;
    if (r == pid_) status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return false;
  }

  // The next stdout line without its LF; false when none came before the deadline.
  bool readLine(std::string& line, clock::duration limit) {
    const auto deadline = clock::now() + limit;
    for (;;) {
      const size_t lf = outBuf_.find('\n');
      if (lf != std::string::npos) {
        line = outBuf_.substr(0, lf);
        outBuf_.erase(0, lf + 1);
        return true;
      }
      if (!pump(deadline, true)) return false;
    }
  }

  // Waits for the exit, collecting stdout and stderr. Returns the exit status,
  // 128 + signal for a killed child, or -1 when the deadline passed.
  int wait(clock::duration limit) {
    // A child that never started has nothing to wait for; waitpid(-1) would reap another.
    if (pid_ <= 0) return -1;
    if (status_ >= 0) return status_;
    const auto deadline = clock::now() + limit;
    while (out_ >= 0 || err_ >= 0) {
      if (!pump(deadline, false)) return -1;
    }
    int st = 0;
    rusage ru{};
    while (::wait4(pid_, &st, WNOHANG, &ru) == 0) {
      // The pipes are closed, so the child is exiting: poll its pidfd-less way out.
      if (clock::now() > deadline) return -1;
      ::poll(nullptr, 0, 1);
    }
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    maxRssKb_ = ru.ru_maxrss;
    return status_;
  }

  // Waits until stderr holds `text` (`times` times over); false when the deadline or the end
  // of stderr came first.
  bool waitForErr(const std::string& text, clock::duration limit, size_t times = 1) {
    const auto deadline = clock::now() + limit;
    while (count(errBuf_, text) < times) {
      if (err_ < 0 || !pump(deadline, false)) return false;
    }
    return true;
  }

  // Closes our end of the child's stderr, as a reader such as `head` does when it has
  // seen enough: the child's next write to it fails.
  void closeErr() {
    if (err_ >= 0) ::close(err_);
    err_ = -1;
  }

  const std::string& out() const { return outBuf_; }
  // The most memory the child held at once, once it has been waited for.
  long maxRssKb() const { return maxRssKb_; }
  const std::string& err() const { return errBuf_; }

 private:
  // Reads whatever is ready on the open pipes; false on deadline (or, when only
  // stdout matters, on its end).
  bool pump(clock::time_point deadline, bool stdoutOnly) {
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
    if (left <= 0) return false;
    const int ready = ::poll(fds, 2, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) return true;  // the deadline is checked on the next call
    if (ready <= 0) return false;
    if (!drain(fds[0], out_, outBuf_) && stdoutOnly) return false;
    drain(fds[1], err_, errBuf_);
    return true;
  }
  static size_t count(const std::string& in, const std::string& text) {
    size_t n = 0;
    for (size_t at = in.find(text); at != std::string::npos; at = in.find(text, at + 1)) ++n;
    return n;
  }
  static bool drain(const pollfd& p, int& fd, std::string& buf) {
    if (fd < 0) return false;
    if (p.revents == 0) return true;
    char chunk[4096];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n > 0) {
      buf.append(chunk, static_cast<size_t>(n));
      return true;
    }
    ::close(fd);
    fd = -1;
    return false;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  int status_ = -1;
  long maxRssKb_ = 0;
  std::string outBuf_;
  std::string errBuf_;
};
