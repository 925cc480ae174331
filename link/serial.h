#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// What one read from or write to the port did.
struct ioResult {
  enum status { data, timedOut, closed, failed };
  status st = timedOut;
  size_t n = 0;     // bytes read (st == data), or written (data: all of them; timedOut: so far)
  std::string err;  // "<op> <port>: <reason>", when st == closed or failed
};

// A serial device opened raw, 8N1, no flow control, DTR on and RTS off.
// Behaves like a system call: reports problems, never exits.
class serialPort {
 public:
  serialPort(std::string name, long long baud) : name_(std::move(name)), baud_(baud) {}
  virtual ~serialPort() = default;
  serialPort(const serialPort&) = delete;
  serialPort& operator=(const serialPort&) = delete;

  // Waits at most timeoutMs for the first byte, then returns what is there, up to n bytes.
  virtual ioResult read(uint8_t* buf, size_t n, int timeoutMs) = 0;

  // Hands over all n bytes, waiting at most timeoutMs for the port to take them. Comes
  // back early (timedOut) when the run is interrupted.
  virtual ioResult write(const uint8_t* buf, size_t n, int timeoutMs) = 0;

  // The adapter's modem-control lines, which many boards wire to RESET and PIO0_1.
  enum class modemLine { dtr, rts };
  // Asserts (drives active) or releases the line. False, with err naming the port and the
  // reason, where the device has no such lines (a pseudo-terminal) or refuses.
  virtual bool setLine(modemLine line, bool asserted, std::string& err);
  // Leaves DTR and RTS as they are when the port closes: no hang-up drop of both (HUPCL),
  // which on a board that inverts them would hold RESET low after the run. The port keeps
  // that setting after us. Where closing does not drop the lines, nothing to do.
  virtual void keepLinesAtClose() {}

  // Switches the open port to another rate, once what was written has left; the lines
  // stay as they are. False, with err naming the rate and the port, where it is refused.
  virtual bool setRate(long long baud, std::string& err);
  // The descriptor to poll for input beside others (a terminal's keys); -1 where the
  // system has none, and reads with a short wait stand in.
  virtual int pollDescriptor() const { return -1; }

  const std::string& name() const { return name_; }
  long long baud() const { return baud_; }

 protected:
  void rateSet(long long baud) { baud_ = baud; }
  // "<op> <port>: device disconnected", with the system's reason when there is one.
  std::string disconnected(const char* op, const std::string& reason) const;

 private:
  std::string name_;
  long long baud_;
};

// False, with err naming the port, for a rate no serial port can run at.
bool checkRate(const std::string& name, long long baud, std::string& err);

// Opens an existing device for exclusive use with the settings above. On failure
// returns nullptr and sets err to one line naming the step, the port and the
// system's reason, followed by what to do about it (" (...)") where there is a remedy;
// with `hint` given, the remedy goes there instead, for a caller that knows a better one.
// A device that opened is closed again before returning.
std::unique_ptr<serialPort> openSerial(const std::string& name, long long baud, std::string& err,
                                       std::string* hint = nullptr);

// The serial ports that exist here, for the line that says a port does not. Named as
// they are opened ("/dev/ttyUSB0", "COM3"); on Windows the ports the registry lists (ROOT
// unused), on macOS ROOT/dev/cu.*, elsewhere what ROOT/dev and ROOT/sys show: see
// ports_posix.cpp for the rule.
std::vector<std::string> serialPortsHere(const std::string& root = "");

// "serial ports here: A, B", or "no serial port found here".
std::string portsText(const std::vector<std::string>& ports);
// The same in brackets, after a leading space.
std::string portsNote(const std::vector<std::string>& ports);

// What stat says about a device that refused to open (POSIX).
struct deviceAccess {
  unsigned mode = 0;       // its permission bits, e.g. 0660
  std::string owner;       // the owner's user name (or number)
  std::string group;       // the owner group's name (or number)
  bool rootGroup = false;  // group id 0: root on Linux, wheel on macOS and the BSDs
};

// The remedy for "Permission denied" on such a device: join its group where that group
// may read and write it (and is not root's), else who may open it; "" when the mode bits
// would let anyone in, so something else refused.
std::string accessHint(const deviceAccess& d);
