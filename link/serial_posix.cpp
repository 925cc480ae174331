#include "link/serial.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "base/strfmt.h"
#include "link/baud.h"

namespace {

// Owns one descriptor; every early return below closes it.
class fileDesc {
 public:
  explicit fileDesc(int fd) : fd_(fd) {}
  ~fileDesc() {
    // Never retried on EINTR: the descriptor is gone either way.
    if (fd_ >= 0) ::close(fd_);
  }
  fileDesc(const fileDesc&) = delete;
  fileDesc& operator=(const fileDesc&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Reads errno at once: a later close() may overwrite it.
std::string sysError(const char* op, const std::string& name) {
  return std::string(op) + " " + name + ": " + std::strerror(errno);
}

// What a tty answers once its device has been unplugged or its other side closed.
bool isGone(int err) { return err == EIO || err == ENXIO || err == ENODEV; }

struct standardRate {
  long long baud;
  speed_t code;
};

constexpr standardRate standardRates[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},
    {150, B150},         {200, B200},         {300, B300},         {600, B600},
    {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
    {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
    {115200, B115200},   {230400, B230400},
#ifdef B460800
    {460800, B460800},
#endif
#ifdef B500000
    {500000, B500000},   {576000, B576000},   {921600, B921600},   {1000000, B1000000},
    {1152000, B1152000}, {1500000, B1500000}, {2000000, B2000000},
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

class posixSerial final : public serialPort {
 public:
  posixSerial(std::unique_ptr<fileDesc> fd, std::string name, long long baud)
      : fd_(std::move(fd)), name_(std::move(name)), baud_(baud) {}

  readResult read(uint8_t* buf, size_t n, int timeoutMs) override;
  std::string write(const uint8_t* buf, size_t n, int timeoutMs) override;
  const std::string& name() const override { return name_; }
  long long baud() const override { return baud_; }

 private:
  readResult gone(int err) const {
    return readResult{readResult::closed, 0, goneText("read", err)};
  }
  std::string goneText(const char* op, int err) const {
    std::string why = "device disconnected";
    if (err != 0) why += std::string(" (") + std::strerror(err) + ")";
    return std::string(op) + " " + name_ + ": " + why;
  }

  std::unique_ptr<fileDesc> fd_;
  std::string name_;
  long long baud_;
};

readResult posixSerial::read(uint8_t* buf, size_t n, int timeoutMs) {
  pollfd pfd{fd_->get(), POLLIN, 0};
  const int ready = ::poll(&pfd, 1, timeoutMs);
  if (ready < 0) {
    if (errno == EINTR) return readResult{};
    return readResult{readResult::failed, 0, sysError("read", name_)};
  }
  if (ready == 0) return readResult{};
  const ssize_t got = ::read(fd_->get(), buf, n);
  if (got > 0) return readResult{readResult::data, static_cast<size_t>(got), ""};
  // End of file on a blocking tty read: the other side is gone for good.
  if (got == 0) return gone(0);
  if (errno == EINTR || errno == EAGAIN) return readResult{};
  if (isGone(errno)) return gone(errno);
  return readResult{readResult::failed, 0, sysError("read", name_)};
}

std::string posixSerial::write(const uint8_t* buf, size_t n, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  size_t done = 0;
  while (done < n) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    pollfd pfd{fd_->get(), POLLOUT, 0};
    const int ready = left > 0 ? ::poll(&pfd, 1, static_cast<int>(left)) : 0;
    if (ready == 0) {
      return strfmt("write %s: the port took %zu of %zu bytes within %d ms", name_.c_str(), done, n,
                    timeoutMs);
    }
    if (ready < 0) {
      if (errno == EINTR) continue;
      return sysError("write", name_);
    }
    const ssize_t put = ::write(fd_->get(), buf + done, n - done);
    if (put < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      if (isGone(errno)) return goneText("write", errno);
      return sysError("write", name_);
    }
    done += static_cast<size_t>(put);
  }
  return "";
}

// Takes the port for ourselves: TIOCEXCL keeps other opens out, flock catches
// programs that honour advisory locks.
bool lockPort(int fd, const std::string& name, std::string& err) {
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const bool busy = errno == EWOULDBLOCK;
    err = sysError("lock", name);
    if (busy) err += " (port busy: another program is using it)";
    return false;
  }
  if (::ioctl(fd, TIOCEXCL) != 0 && errno != ENOTTY && errno != EINVAL) {
    err = sysError("lock", name);
    return false;
  }
  return true;
}

bool configure(int fd, const std::string& name, long long baud, std::string& err) {
  if (baud <= 0 || baud > 0xFFFFFFFFLL) {
    err =
        strfmt("set baud rate %lld on %s: not a rate a serial port can run at", baud, name.c_str());
    return false;
  }
  termios tio{};
  if (::tcgetattr(fd, &tio) != 0) {
    err = sysError("configure", name);
    return false;
  }
  makeRaw(tio);
  const std::string rateOp = strfmt("set baud rate %lld on", baud);
  const standardRate* rate = findStandardRate(baud);
  if (rate != nullptr &&
      (::cfsetispeed(&tio, rate->code) != 0 || ::cfsetospeed(&tio, rate->code) != 0)) {
    err = sysError(rateOp.c_str(), name);
    return false;
  }
  if (::tcsetattr(fd, TCSANOW, &tio) != 0) {
    err = sysError("configure", name);
    return false;
  }
  if (rate == nullptr && setCustomBaud(fd, static_cast<unsigned long>(baud)) != 0) {
    err = sysError(rateOp.c_str(), name);
    return false;
  }
  if (!setModemLines(fd)) {
    err = sysError("set DTR/RTS on", name);
    return false;
  }
  return true;
}

}  // namespace

std::unique_ptr<serialPort> openSerial(const std::string& name, long long baud, std::string& err) {
  // O_NONBLOCK only keeps open() from waiting for carrier; cleared below.
  auto fd =
      std::make_unique<fileDesc>(::open(name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (fd->get() < 0) {
    err = sysError("open", name);
    return nullptr;
  }
  if (!lockPort(fd->get(), name, err) || !configure(fd->get(), name, baud, err)) return nullptr;
  const int flags = ::fcntl(fd->get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd->get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    err = sysError("configure", name);
    return nullptr;
  }
  // Whatever the chip said before we were listening is of no use now.
  ::tcflush(fd->get(), TCIOFLUSH);
  return std::make_unique<posixSerial>(std::move(fd), name, baud);
}
