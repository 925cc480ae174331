#include "link/serial.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#ifdef __linux__
#  include <linux/serial.h>
#endif
#ifdef __APPLE__
#  include <IOKit/serial/ioss.h>
#endif

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "base/baud.h"
#include "base/fd.h"
#include "base/strfmt.h"
#include "base/syserror.h"
#include "link/interrupt.h"

namespace {

// What a tty answers once its device has been unplugged or its other side closed.
bool isGone(int err) { return err == EIO || err == ENXIO || err == ENODEV; }

// Switches the driver's low-latency mode on or off; true only when this changed it.
// USB adapters hold received bytes back for a latency timer (16 ms on FTDI) unless the
// driver is asked to pass them on at once. Pseudo-terminals and many drivers refuse,
// and an unprivileged user may not ask: then the port is used as it is.
bool switchLowLatency(int fd, bool on) {
#ifdef ASYNC_LOW_LATENCY
  serial_struct ss{};
  if (::ioctl(fd, TIOCGSERIAL, &ss) != 0 || ((ss.flags & ASYNC_LOW_LATENCY) != 0) == on) {
    return false;
  }
  if (on) {
    ss.flags |= ASYNC_LOW_LATENCY;
  } else {
    ss.flags &= ~ASYNC_LOW_LATENCY;
  }
  return ::ioctl(fd, TIOCSSERIAL, &ss) == 0;
#elif defined(__APPLE__)
  // The receive latency in microseconds, 1 the least. No call reads it back, so there is
  // nothing to put back.
  if (on) {
    unsigned long latencyUs = 1;
    ::ioctl(fd, IOSSDATALAT, &latencyUs);
  }
  return false;
#else
  (void)fd;
  (void)on;
  return false;
#endif
}

// Owns the open device. Once the settings are saved, every way out (success, a
// refused setting, a fatal failure, an interrupt) puts them back before closing, so
// the port is left as we found it.
class portHandle {
 public:
  explicit portHandle(int fd) : fd_(fd) {}
  ~portHandle() {
    if (!saved_) return;
    // Whatever we queued and nobody took is of no use to the next program.
    ::tcflush(fd_.get(), TCIOFLUSH);
    ::tcsetattr(fd_.get(), TCSANOW, &before_);
    // termios cannot carry a rate without a Bxxx constant, nor an input rate of its own.
    if (ratesSaved_) setTtyRates(fd_.get(), rates_);
    if (lowLatency_) switchLowLatency(fd_.get(), false);
    ::ioctl(fd_.get(), TIOCNXCL);
  }
  portHandle(const portHandle&) = delete;
  portHandle& operator=(const portHandle&) = delete;
  int get() const { return fd_.get(); }
  bool save() {
    saved_ = ::tcgetattr(fd_.get(), &before_) == 0;
    ratesSaved_ = saved_ && getTtyRates(fd_.get(), rates_) == 0;
    return saved_;
  }
  const termios& saved() const { return before_; }
  // Switched back off on the way out, if it was off before.
  void askForLowLatency() { lowLatency_ = switchLowLatency(fd_.get(), true); }
  // No HUPCL now nor in what is put back: the last close leaves the lines alone.
  void keepLines() {
    before_.c_cflag &= ~static_cast<tcflag_t>(HUPCL);
    termios now{};
    if (::tcgetattr(fd_.get(), &now) != 0 || (now.c_cflag & HUPCL) == 0) return;
    now.c_cflag &= ~static_cast<tcflag_t>(HUPCL);
    ::tcsetattr(fd_.get(), TCSANOW, &now);
  }

 private:
  fileDesc fd_;
  bool saved_ = false;
  termios before_{};
  bool ratesSaved_ = false;
  ttyRates rates_;
  bool lowLatency_ = false;
};

struct standardRate {
  long long baud;
  speed_t code;
};

constexpr standardRate standardRates[] = {
    {50, B50},           {75, B75},         {110, B110},       {134, B134},     {150, B150},
    {200, B200},         {300, B300},       {600, B600},       {1200, B1200},   {1800, B1800},
    {2400, B2400},       {4800, B4800},     {9600, B9600},     {19200, B19200}, {38400, B38400},
    {57600, B57600},     {115200, B115200}, {230400, B230400},
// Each one separately: the BSDs and macOS have some of these and not others.
#ifdef B460800
    {460800, B460800},
#endif
#ifdef B500000
    {500000, B500000},
#endif
#ifdef B576000
    {576000, B576000},
#endif
#ifdef B921600
    {921600, B921600},
#endif
#ifdef B1000000
    {1000000, B1000000},
#endif
#ifdef B1152000
    {1152000, B1152000},
#endif
#ifdef B1500000
    {1500000, B1500000},
#endif
#ifdef B2000000
    {2000000, B2000000},
#endif
};

const standardRate* findStandardRate(long long baud) {
  for (const auto& r : standardRates) {
    if (r.baud == baud) return &r;
  }
  return nullptr;
}

// Raw 8N1 without any flow control or translation: the image holds bytes such as
// CR, XON and XOFF that must reach the chip unchanged.
void makeRaw(termios& tio) {
  ::cfmakeraw(&tio);
  tio.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS);
  tio.c_cflag |= CS8 | CLOCAL | CREAD;
  tio.c_iflag &= ~(IXON | IXOFF | IXANY | ICRNL | INLCR | IGNCR | ISTRIP | INPCK | PARMRK);
  tio.c_iflag |= IGNBRK;
  tio.c_oflag &= ~OPOST;
  tio.c_lflag &= ~(ICANON | ECHO | ECHOE | ECHONL | ISIG | IEXTEN);
  tio.c_cc[VMIN] = 1;  // a read returns as soon as one byte is there
  tio.c_cc[VTIME] = 0;
#ifdef CIBAUD
  // cfsetispeed leaves a separate input rate that the last program set in force;
  // without one, input runs at the output rate.
  tio.c_cflag &= ~CIBAUD;
#endif
}

// DTR on, RTS off. Pseudo-terminals and network serial bridges have no modem
// lines and answer ENOTTY: such a device is used as it is.
bool setModemLines(int fd) {
  int dtr = TIOCM_DTR;
  int rts = TIOCM_RTS;
  if (::ioctl(fd, TIOCMBIS, &dtr) != 0 && errno != ENOTTY) return false;
  if (::ioctl(fd, TIOCMBIC, &rts) != 0 && errno != ENOTTY) return false;
  return true;
}

// Waits for the port to become ready for `events`, or for an interrupt. Returns 1 when
// the port is ready, 0 on time-out or interrupt (the caller checks which), -1 on error.
int waitFor(int fd, short events, int timeoutMs) {
  pollfd fds[2] = {{fd, events, 0}, {interruptFd(), POLLIN, 0}};
  const int ready = ::poll(fds, fds[1].fd >= 0 ? 2 : 1, timeoutMs);
  if (ready < 0) return errno == EINTR ? 0 : -1;
  if (ready == 0 || fds[0].revents == 0) return 0;
  return 1;
}

class posixSerial final : public serialPort {
 public:
  posixSerial(std::unique_ptr<portHandle> fd, std::string name, long long baud)
      : serialPort(std::move(name), baud), fd_(std::move(fd)) {}

  ioResult read(uint8_t* buf, size_t n, int timeoutMs) override;
  ioResult write(const uint8_t* buf, size_t n, int timeoutMs) override;
  bool setLine(modemLine line, bool asserted, std::string& err) override;
  bool setRate(long long baud, std::string& err) override;
  int pollDescriptor() const override { return fd_->get(); }
  void keepLinesAtClose() override { fd_->keepLines(); }

 private:
  std::string goneText(const char* op, int err) const {
    return disconnected(op, err != 0 ? std::strerror(err) : "");
  }
  ioResult gone(int err) const { return ioResult{ioResult::closed, 0, goneText("read", err)}; }

  std::unique_ptr<portHandle> fd_;
};

bool posixSerial::setRate(long long baud, std::string& err) {
  if (!checkRate(name(), baud, err)) return false;
  const int fd = fd_->get();
  const standardRate* rate = findStandardRate(baud);
  termios tio{};
  ::tcdrain(fd);
  const bool done = ::tcgetattr(fd, &tio) == 0 &&
                    (rate == nullptr ? setCustomBaud(fd, static_cast<unsigned long>(baud)) == 0
                                     : ::cfsetispeed(&tio, rate->code) == 0 &&
                                           ::cfsetospeed(&tio, rate->code) == 0 &&
                                           ::tcsetattr(fd, TCSANOW, &tio) == 0);
  if (!done) {
    err = sysError(strfmt("set baud rate %lld on %s", baud, name().c_str()));
    return false;
  }
  rateSet(baud);
  return true;
}

// Without a wait (input nobody asked for), the non-blocking read alone tells whether
// anything is there: one system call instead of a poll and a read.
ioResult posixSerial::read(uint8_t* buf, size_t n, int timeoutMs) {
  if (timeoutMs > 0) {
    const int ready = waitFor(fd_->get(), POLLIN, timeoutMs);
    if (ready < 0) return ioResult{ioResult::failed, 0, sysError("read " + name())};
    if (ready == 0) return ioResult{};
  }
  const ssize_t got = ::read(fd_->get(), buf, n);
  if (got > 0) return ioResult{ioResult::data, static_cast<size_t>(got), ""};
  // End of file on a tty: the other side is gone for good.
  if (got == 0) return gone(0);
  if (errno == EINTR || errno == EAGAIN) return ioResult{};
  if (isGone(errno)) return gone(errno);
  return ioResult{ioResult::failed, 0, sysError("read " + name())};
}

// The descriptor stays non-blocking, so a write takes only what the driver has room
// for and the poll bounds the wait for the rest.
ioResult posixSerial::write(const uint8_t* buf, size_t n, int timeoutMs) {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + std::chrono::milliseconds(timeoutMs);
  size_t done = 0;
  while (done < n) {
    const ssize_t put = ::write(fd_->get(), buf + done, n - done);
    if (put > 0) {
      done += static_cast<size_t>(put);
      continue;
    }
    if (put < 0 && errno != EINTR && errno != EAGAIN) {
      if (isGone(errno)) return ioResult{ioResult::closed, done, goneText("write", errno)};
      return ioResult{ioResult::failed, done, sysError("write " + name())};
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now()).count();
    const int ready = left > 0 ? waitFor(fd_->get(), POLLOUT, static_cast<int>(left)) : 0;
    if (ready < 0) return ioResult{ioResult::failed, done, sysError("write " + name())};
    if (ready == 0 && (left <= 0 || interruptSignal() != 0))
      return ioResult{ioResult::timedOut, done, ""};
  }
  return ioResult{ioResult::data, done, ""};
}

// One bit at a time, so the other line keeps the level it had. A pseudo-terminal or a
// network bridge has no such lines and answers ENOTTY (some drivers EINVAL).
bool posixSerial::setLine(modemLine line, bool asserted, std::string& err) {
  int bit = line == modemLine::dtr ? TIOCM_DTR : TIOCM_RTS;
  if (::ioctl(fd_->get(), asserted ? TIOCMBIS : TIOCMBIC, &bit) == 0) return true;
  const int e = errno;
  const std::string op =
      strfmt("%s %s on", asserted ? "assert" : "release", line == modemLine::dtr ? "DTR" : "RTS");
  if (e == ENOTTY || e == EINVAL) {
    err = op + " " + name() +
          ": the port has no modem-control lines (a pseudo-terminal or a network port has none;"
          " put the chip into ISP mode by hand and leave the lines out)";
  } else if (isGone(e)) {
    err = disconnected(op.c_str(), std::strerror(e));
  } else {
    err = sysError(op + " " + name(), e);
  }
  return false;
}

// Takes the port for ourselves: TIOCEXCL keeps other opens out, flock catches
// programs that honour advisory locks.
bool lockPort(int fd, const std::string& name, std::string& err) {
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const bool busy = errno == EWOULDBLOCK;
    err = sysError("lock " + name);
    if (busy) err += " (port busy: another program is using it)";
    return false;
  }
  if (::ioctl(fd, TIOCEXCL) != 0 && errno != ENOTTY && errno != EINVAL) {
    err = sysError("lock " + name);
    return false;
  }
  return true;
}

// The device's mode, owner and group, as far as we may look.
bool accessOf(const std::string& name, deviceAccess& d) {
  struct stat st {};
  if (::stat(name.c_str(), &st) != 0) return false;
  d.mode = static_cast<unsigned>(st.st_mode & 0777);
  const passwd* pw = ::getpwuid(st.st_uid);
  d.owner = pw != nullptr ? pw->pw_name : std::to_string(st.st_uid);
  const group* gr = ::getgrgid(st.st_gid);
  d.group = gr != nullptr ? gr->gr_name : std::to_string(st.st_gid);
  d.rootGroup = st.st_gid == 0;
  return true;
}

// What to do about a port that would not open: pick one that exists, or get access.
std::string openHint(int err, const std::string& name) {
  if (err == ENOENT || err == ENODEV || err == ENXIO) return portsNote(serialPortsHere());
  deviceAccess d;
  if (err == EACCES && accessOf(name, d)) return accessHint(d);
  return "";
}

// The command that adds the user to a group, where we know it.
std::string joinCommand(const std::string& group) {
#if defined(__linux__)
  return "sudo usermod -aG " + group + " $USER";
#elif defined(__FreeBSD__) || defined(__DragonFly__)
  return "sudo pw groupmod " + group + " -m $USER";
#else
  return "your system's way to add a user to a group";
#endif
}

bool configure(int fd, const std::string& name, long long baud, termios tio, std::string& err) {
  if (!checkRate(name, baud, err)) return false;
  makeRaw(tio);
  const std::string rateOp = strfmt("set baud rate %lld on", baud);
  const standardRate* rate = findStandardRate(baud);
  if (rate != nullptr &&
      (::cfsetispeed(&tio, rate->code) != 0 || ::cfsetospeed(&tio, rate->code) != 0)) {
    err = sysError(rateOp + " " + name);
    return false;
  }
  if (::tcsetattr(fd, TCSANOW, &tio) != 0) {
    err = sysError("configure " + name);
    return false;
  }
  if (rate == nullptr && setCustomBaud(fd, static_cast<unsigned long>(baud)) != 0) {
    err = sysError(rateOp + " " + name);
    return false;
  }
  if (!setModemLines(fd)) {
    err = sysError("set DTR/RTS on " + name);
    return false;
  }
  return true;
}

}  // namespace

std::string accessHint(const deviceAccess& d) {
  constexpr unsigned readWrite = 06;
  // The bits let everyone in, so something else refused (an ACL, a security module).
  if ((d.mode & readWrite) == readWrite) return "";
  // Joining helps only where the group may read and write; root's group is no group to
  // join (macOS calls it wheel, and opens its ports to everyone anyway).
  if (((d.mode >> 3) & readWrite) == readWrite && !d.rootGroup) {
    return " (add yourself to the " + d.group + " group: " + joinCommand(d.group) +
           ", then log in again)";
  }
  const std::string who = d.owner == "root" ? "root" : d.owner + " or root";
  return strfmt(" (mode %03o, owner %s, group %s: only %s may open it)", d.mode, d.owner.c_str(),
                d.group.c_str(), who.c_str());
}

std::unique_ptr<serialPort> openSerial(const std::string& name, long long baud, std::string& err,
                                       std::string* hint) {
  // O_NONBLOCK keeps open() from waiting for carrier, and stays: every read and write
  // is bounded by a poll.
  auto fd = std::make_unique<portHandle>(
      ::open(name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (fd->get() < 0) {
    const int e = errno;
    err = sysError("open " + name, e);
    const std::string remedy = openHint(e, name);
    if (hint != nullptr) {
      *hint = remedy;
    } else {
      err += remedy;
    }
    return nullptr;
  }
  if (!lockPort(fd->get(), name, err)) return nullptr;
  if (!fd->save()) {
    // A regular file or /dev/null opens like a port; only the terminal settings tell.
    const int e = errno;
    err = sysError("configure " + name + (e == ENOTTY ? ": not a serial port" : ""), e);
    const std::string remedy =
        e == ENOTTY ? " (name the adapter's port; " + portsText(serialPortsHere()) + ")" : "";
    if (hint != nullptr) {
      *hint = remedy;
    } else {
      err += remedy;
    }
    return nullptr;
  }
  if (!configure(fd->get(), name, baud, fd->saved(), err)) return nullptr;
  fd->askForLowLatency();
  // Whatever the chip said before we were listening is of no use now.
  ::tcflush(fd->get(), TCIOFLUSH);
  return std::make_unique<posixSerial>(std::move(fd), name, baud);
}
