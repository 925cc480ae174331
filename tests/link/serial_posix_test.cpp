#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "base/baud.h"
#include "link/serial.h"
#include "support/tempdir.h"

using ::testing::HasSubstr;

namespace {

// A pseudo-terminal pair; the slave's name goes to openSerial like a real device's.
struct pty {
  pty() {
    char name[128] = {};
    if (::openpty(&master, &slave, name, nullptr, nullptr) != 0) ADD_FAILURE() << "openpty";
    slaveName = name;
  }
  ~pty() {
    closeMaster();
    if (slave >= 0) ::close(slave);
  }
  pty(const pty&) = delete;
  pty& operator=(const pty&) = delete;
  void closeMaster() {
    if (master >= 0) ::close(master);
    master = -1;
  }
  // Reads n bytes from the master, failing the test if they take over 5 s.
  std::string readMaster(size_t n) const {
    std::string out;
    while (out.size() < n) {
      pollfd p{master, POLLIN, 0};
      if (::poll(&p, 1, 5000) != 1) {
        ADD_FAILURE() << "master got " << out.size() << " of " << n << " bytes";
        return out;
      }
      char buf[256];
      const ssize_t got = ::read(master, buf, std::min(sizeof buf, n - out.size()));
      if (got <= 0) return out;
      out.append(buf, static_cast<size_t>(got));
    }
    return out;
  }
  int master = -1;
  int slave = -1;
  std::string slaveName;
};

std::unique_ptr<serialPort> openOk(const std::string& name, long long baud) {
  std::string err;
  auto port = openSerial(name, baud, err);
  EXPECT_TRUE(port) << err;
  EXPECT_EQ(err, "");
  return port;
}

}  // namespace

TEST(openSerial, setsRaw8N1WithoutFlowControl) {
  pty t;
  auto port = openOk(t.slaveName, 115200);
  ASSERT_TRUE(port);
  termios tio{};
  ASSERT_EQ(::tcgetattr(t.master, &tio), 0);
  EXPECT_EQ(::cfgetospeed(&tio), static_cast<speed_t>(B115200));
  EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(tio.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
  EXPECT_EQ(tio.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
  EXPECT_EQ(tio.c_iflag & (IXON | IXOFF | IXANY | ICRNL | INLCR | IGNCR | ISTRIP), 0u);
  EXPECT_EQ(tio.c_oflag & OPOST, 0u);
  EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG), 0u);
  EXPECT_EQ(tio.c_cc[VMIN], 1);
  EXPECT_EQ(tio.c_cc[VTIME], 0);
  EXPECT_EQ(port->name(), t.slaveName);
  EXPECT_EQ(port->baud(), 115200);
}

TEST(openSerial, bytesPassUnchangedBothWays) {
  pty t;
  auto port = openOk(t.slaveName, 9600);
  ASSERT_TRUE(port);
  const std::string bytes("\x0D\x0A\x11\x13\xFF\x00\x03\x1A\x7F", 9);
  EXPECT_EQ(port->write(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), 1000).st,
            ioResult::data);
  EXPECT_EQ(t.readMaster(bytes.size()), bytes);
  ASSERT_EQ(::write(t.master, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  std::string got;
  while (got.size() < bytes.size()) {
    uint8_t buf[16];
    const ioResult r = port->read(buf, sizeof buf, 5000);
    ASSERT_EQ(r.st, ioResult::data);
    got.append(reinterpret_cast<const char*>(buf), r.n);
  }
  EXPECT_EQ(got, bytes);
}

// Far more than the pty buffers at once: the write must loop over partial writes.
TEST(openSerial, largeWriteArrivesWhole) {
  pty t;
  auto port = openOk(t.slaveName, 9600);
  ASSERT_TRUE(port);
  std::string bytes(100000, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 31 + i / 256);
  std::string got;
  std::thread reader([&] { got = t.readMaster(bytes.size()); });
  const ioResult r =
      port->write(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), 10000);
  reader.join();
  EXPECT_EQ(r.st, ioResult::data) << r.err;
  EXPECT_EQ(r.n, bytes.size());
  EXPECT_TRUE(got == bytes) << got.size() << " bytes arrived";
}

// Nobody reads the other side: the write stops at its bound instead of blocking.
TEST(openSerial, writeToAStalledLineEndsAtItsBound) {
  pty t;
  auto port = openOk(t.slaveName, 9600);
  ASSERT_TRUE(port);
  const std::string bytes(1 << 20, 'x');
  const auto start = std::chrono::steady_clock::now();
  const ioResult r = port->write(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), 300);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.st, ioResult::timedOut);
  EXPECT_GT(r.n, 0u);  // the pty took what its buffer holds
  EXPECT_LT(r.n, bytes.size());
  EXPECT_GE(took, std::chrono::milliseconds(300));
  EXPECT_LT(took, std::chrono::seconds(2));
}

// The next program finds the port as it was: rate, line discipline and modes.
TEST(openSerial, closingPutsThePortsSettingsBack) {
  pty t;
  termios before{};
  ASSERT_EQ(::tcgetattr(t.slave, &before), 0);
  before.c_lflag |= ICANON | ECHO;
  before.c_iflag |= ICRNL | IXON;
  ::cfsetispeed(&before, B2400);
  ::cfsetospeed(&before, B2400);
  ASSERT_EQ(::tcsetattr(t.slave, TCSANOW, &before), 0);
  ASSERT_EQ(::tcgetattr(t.slave, &before), 0);
  for (const long long baud : {115200LL, 250000LL}) {
    SCOPED_TRACE(baud);
    auto port = openOk(t.slaveName, baud);
    ASSERT_TRUE(port);
    termios during{};
    ASSERT_EQ(::tcgetattr(t.slave, &during), 0);
    EXPECT_EQ(during.c_lflag & ICANON, 0u);
    port.reset();
    termios after{};
    ASSERT_EQ(::tcgetattr(t.slave, &after), 0);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    EXPECT_EQ(after.c_cflag, before.c_cflag);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(::cfgetospeed(&after), static_cast<speed_t>(B2400));
    EXPECT_EQ(std::memcmp(after.c_cc, before.c_cc, sizeof after.c_cc), 0);
  }
}

// HUPCL drops DTR and RTS at the last close; a board that inverts them would be held in
// reset. Asked to keep the lines, the port clears it at once and puts the rest back
// without it; otherwise it puts HUPCL back as it was.
TEST(openSerial, keepingTheLinesClearsHupclNowAndAtClose) {
  for (const bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "lines kept" : "lines not kept");
    pty t;
    termios before{};
    ASSERT_EQ(::tcgetattr(t.slave, &before), 0);
    before.c_cflag |= HUPCL;
    ASSERT_EQ(::tcsetattr(t.slave, TCSANOW, &before), 0);
    auto port = openOk(t.slaveName, 115200);
    ASSERT_TRUE(port);
    if (keep) port->keepLinesAtClose();
    termios during{};
    ASSERT_EQ(::tcgetattr(t.slave, &during), 0);
    EXPECT_EQ(during.c_cflag & HUPCL, keep ? 0u : static_cast<tcflag_t>(HUPCL));
    port.reset();
    termios after{};
    ASSERT_EQ(::tcgetattr(t.slave, &after), 0);
    EXPECT_EQ(after.c_cflag & HUPCL, keep ? 0u : static_cast<tcflag_t>(HUPCL));
    EXPECT_EQ(after.c_cflag | HUPCL, before.c_cflag | HUPCL);
  }
}

TEST(openSerial, readWaitsBoundedThenReportsTheDeviceGone) {
  pty t;
  auto port = openOk(t.slaveName, 9600);
  ASSERT_TRUE(port);
  uint8_t c = 0;
  EXPECT_EQ(port->read(&c, 1, 20).st, ioResult::timedOut);
  ::close(t.slave);  // only the tool's descriptor stays on the slave
  t.slave = -1;
  t.closeMaster();
  const ioResult r = port->read(&c, 1, 5000);
  EXPECT_EQ(r.st, ioResult::closed);
  EXPECT_THAT(r.err, ::testing::StartsWith("read " + t.slaveName + ": device disconnected"));
}

// A read that may not wait takes what is there, says so when nothing is, and still sees
// the device go.
TEST(openSerial, readWithoutWaitingTakesWhatIsThere) {
  pty t;
  auto port = openOk(t.slaveName, 9600);
  ASSERT_TRUE(port);
  uint8_t buf[8] = {};
  EXPECT_EQ(port->read(buf, sizeof buf, 0).st, ioResult::timedOut);
  ASSERT_EQ(::write(t.master, "abc", 3), 3);
  ioResult r = port->read(buf, 1, 5000);  // "a"; the rest is there now
  ASSERT_EQ(r.st, ioResult::data);
  r = port->read(buf, sizeof buf, 0);
  ASSERT_EQ(r.st, ioResult::data);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r.n), "bc");
  EXPECT_EQ(port->read(buf, sizeof buf, 0).st, ioResult::timedOut);
  ::close(t.slave);
  t.slave = -1;
  t.closeMaster();
  r = port->read(buf, sizeof buf, 0);
  EXPECT_EQ(r.st, ioResult::closed);
  EXPECT_THAT(r.err, ::testing::StartsWith("read " + t.slaveName + ": device disconnected"));
}

TEST(openSerial, refusalsNameThePortAndReason) {
  pty t;
  // The default port name, as a plain file in the current folder.
  tempDir dir("serial");
  const std::string file = dir / "COM1";
  std::ofstream(file) << "not a port\n";
  struct openCase {
    std::string name;
    long long baud;
    std::string error;
  };
  const openCase cases[] = {
      {"/nonexistent/ttyUSB9", 0, "open /nonexistent/ttyUSB9: No such file or directory"},
      {t.slaveName, 0,
       "set baud rate 0 on " + t.slaveName + ": not a rate a serial port can run at"},
      {t.slaveName, -9600, "set baud rate -9600 on " + t.slaveName},
      {t.slaveName, 4294967296LL, "set baud rate 4294967296 on " + t.slaveName},
      {"/dev/null", 9600, "configure /dev/null: not a serial port: Inappropriate ioctl for device"},
      {file, 9600, "configure " + file + ": not a serial port: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    std::string err;
    EXPECT_FALSE(openSerial(c.name, c.baud, err));
    EXPECT_THAT(err, ::testing::StartsWith(c.error));
  }
  // Every refusal closed the device again: it can be taken for exclusive use now.
  EXPECT_TRUE(openOk(t.slaveName, 9600));
}

TEST(openSerial, aPortInUseIsBusy) {
  pty t;
  auto first = openOk(t.slaveName, 9600);
  ASSERT_TRUE(first);
  std::string err;
  EXPECT_FALSE(openSerial(t.slaveName, 9600, err));
  EXPECT_THAT(err, HasSubstr(t.slaveName));
  EXPECT_THAT(err, HasSubstr("busy"));
}

// termios alone cannot carry a rate without a Bxxx constant nor an input rate of its
// own: both rates are the run's while it lasts, and exactly what they were afterwards.
// A standard rate goes in as its Bxxx code; any other as the kernel's code for "the rate
// as given" (BOTHER, which is CBAUDEX), without which a UART driver would use the code.
TEST(openSerial, bothRatesAreTheRunsAndArePutBack) {
  struct rateCase {
    unsigned long in;  // before the run
    unsigned long out;
    long long baud;     // the run's
    tcflag_t baudCode;  // the output rate's code during the run
  };
  const rateCase cases[] = {
      {250000, 250000, 115200, B115200}, {250000, 250000, 9600, B9600},
      {57600, 250000, 115200, B115200},  // each way its own
      {2400, 2400, 250000, CBAUDEX},     {115200, 300000, 250000, CBAUDEX},
  };
  pty t;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.in) + "/" + std::to_string(c.out) + " around a run at " +
                 std::to_string(c.baud));
    // The kernel's code for "the rate as given" (BOTHER, which is CBAUDEX) both ways;
    // CIBAUD is CBAUD moved up to where the input rate's code lives.
    const ttyRates set{CBAUDEX | CBAUDEX * (CIBAUD / CBAUD), c.in, c.out};
    ASSERT_EQ(setTtyRates(t.slave, set), 0);
    ttyRates before;
    ASSERT_EQ(getTtyRates(t.slave, before), 0);
    ASSERT_EQ(before.in, c.in);
    ASSERT_EQ(before.out, c.out);
    auto port = openOk(t.slaveName, c.baud);
    ASSERT_TRUE(port);
    ttyRates during;
    ASSERT_EQ(getTtyRates(t.master, during), 0);
    EXPECT_EQ(during.in, static_cast<unsigned long>(c.baud));
    EXPECT_EQ(during.out, static_cast<unsigned long>(c.baud));
    EXPECT_EQ(during.flags & CBAUD, c.baudCode);
    port.reset();
    ttyRates after;
    ASSERT_EQ(getTtyRates(t.slave, after), 0);
    EXPECT_EQ(after.in, c.in);
    EXPECT_EQ(after.out, c.out);
    EXPECT_EQ(after.flags, before.flags);
  }
}

// A pseudo-terminal has no modem-control lines: asking for one is a clear error naming
// the change and the port, and the port goes on working.
TEST(setLine, onAPtyIsAClearError) {
  pty t;
  auto port = openOk(t.slaveName, 115200);
  ASSERT_TRUE(port);
  std::string err;
  EXPECT_FALSE(port->setLine(serialPort::modemLine::rts, true, err));
  EXPECT_EQ(err, "assert RTS on " + t.slaveName +
                     ": the port has no modem-control lines (a pseudo-terminal or a network port "
                     "has none; put the chip into ISP mode by hand and leave the lines out)");
  EXPECT_FALSE(port->setLine(serialPort::modemLine::dtr, false, err));
  EXPECT_THAT(err, HasSubstr("release DTR on " + t.slaveName + ": the port has no modem-control"));
  const uint8_t byte = '?';
  EXPECT_EQ(port->write(&byte, 1, 1000).st, ioResult::data);
  EXPECT_EQ(t.readMaster(1), "?");
}
