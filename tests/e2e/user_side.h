#pragma once

// lpc8xx run by hand, for the terminal's and --wait's tests.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

using clockType = std::chrono::steady_clock;

// lpc8xx run by hand: its standard input a pipe we write (or all three streams on a
// pseudo-terminal we hold the master of), what it writes collected as it comes.
class user {
 public:
  enum class seat { pipe, terminal };

  user(const std::vector<std::string>& argv, seat s) {
    int in[2] = {-1, -1};
    int out[2] = {-1, -1};
    int err[2] = {-1, -1};
    int slave = -1;
    if (s == seat::terminal) {
      if (::openpty(&master_, &slave, nullptr, nullptr, nullptr) != 0) return;
      ::tcgetattr(slave, &before_);
      slave_ = slave;
      terminal_ = true;
    } else if (::pipe(in) != 0 || ::pipe(out) != 0 || ::pipe(err) != 0) {
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      if (s == seat::terminal) {
        ::setsid();
        ::ioctl(slave, TIOCSCTTY, 0);
        for (int fd = 0; fd <= 2; ++fd) ::dup2(slave, fd);
      } else {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
      }
      ::closefrom(3);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    if (s == seat::pipe) {
      ::close(in[0]);
      ::close(out[1]);
      ::close(err[1]);
      in_ = in[1];
      out_ = out[0];
      err_ = err[0];
    }
  }
  ~user() {
    if (pid_ > 0 && status_ < 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    for (const int fd : {in_, out_, err_, master_, slave_}) {
      if (fd >= 0) ::close(fd);
    }
  }
  user(const user&) = delete;
  user& operator=(const user&) = delete;

  // Keys typed (on the terminal) or bytes on standard input.
  void type(const std::string& bytes) const {
    const int fd = master_ >= 0 ? master_ : in_;
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // The end of standard input (pipe only).
  void endInput() {
    ::close(in_);
    in_ = -1;
  }
  void signal(int sig) const { ::kill(pid_, sig); }
  // Stops reading its standard output, as `grep -m 1` does once it has seen its line.
  void closeOutput() {
    ::close(out_);
    out_ = -1;
  }

  // Waits until what it wrote (the terminal, or stdout) holds text; false on the deadline.
  bool waitFor(const std::string& text, clockType::duration limit) {
    const auto deadline = clockType::now() + limit;
    while (seen().find(text) == std::string::npos) {
      if (!pump(deadline)) return false;
    }
    return true;
  }
  // The same for what it writes on stderr (in a pipe).
  bool waitForErr(const std::string& text, clockType::duration limit) {
    const auto deadline = clockType::now() + limit;
    while (err().find(text) == std::string::npos) {
      if (!pump(deadline)) return false;
    }
    return true;
  }
  // Waits for the exit; the status, 128 + signal, or -1 on the deadline.
  int wait(clockType::duration limit) {
    const auto deadline = clockType::now() + limit;
    while (terminal_ ? !exited() : (out_ >= 0 || err_ >= 0)) {
      if (!pump(deadline) && clockType::now() >= deadline) return -1;
    }
    if (terminal_ && slave_ >= 0) {
      // The settings it left, then the rest of what it wrote: with no slave open any more,
      // the master gives what is still buffered and then reports the end.
      ::tcgetattr(slave_, &after_);
      ::close(slave_);
      slave_ = -1;
      while (master_ >= 0 && pump(deadline)) {
      }
    }
    exited();
    while (status_ < 0 && clockType::now() < deadline) {
      if (!exited()) ::poll(nullptr, 0, 5);
    }
    return status_;
  }

  // What the terminal shows (all three streams), or stdout and stderr in a pipe.
  const std::string& seen() const { return terminal_ ? screen_ : out_text_; }
  const std::string& err() const { return terminal_ ? screen_ : err_text_; }
  // The terminal's settings, from the side we keep open.
  termios settings() const {
    if (slave_ < 0) return after_;  // as it was left at the exit
    termios t{};
    ::tcgetattr(slave_, &t);
    return t;
  }
  const termios& before() const { return before_; }

 private:
  bool exited() {
    if (status_ >= 0) return true;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) != pid_) return false;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return true;
  }
  bool pump(clockType::time_point deadline) {
    pollfd fds[3] = {{master_, POLLIN, 0}, {out_, POLLIN, 0}, {err_, POLLIN, 0}};
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clockType::now());
    // The master never ends while we hold the slave: look at the child now and then.
    const int wait = static_cast<int>(std::min<long long>(left.count(), slave_ >= 0 ? 20 : 1000));
    if (left.count() <= 0 || ::poll(fds, 3, wait) < 0) return false;
    take(fds[0], master_, screen_);
    take(fds[1], out_, out_text_);
    take(fds[2], err_, err_text_);
    return true;
  }
  static void take(const pollfd& p, int& fd, std::string& into) {
    if (fd < 0 || p.revents == 0) return;
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<size_t>(n));
      return;
    }
    ::close(fd);  // its end (or, on the master, the terminal gone)
    fd = -1;
  }

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1, master_ = -1, slave_ = -1;
  int status_ = -1;
  bool terminal_ = false;
  termios before_{};
  termios after_{};
  std::string screen_, out_text_, err_text_;
};
