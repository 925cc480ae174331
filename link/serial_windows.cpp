#include "link/serial.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/strfmt.h"
#include "link/win32.h"

namespace {

// Owns the open port. Once its settings are saved, every way out (success, a refused
// setting, a fatal failure, Ctrl-C) puts them back before closing.
class winHandle {
 public:
  explicit winHandle(HANDLE h) : h_(h) {}
  ~winHandle() {
    if (h_ == INVALID_HANDLE_VALUE) return;
    if (saved_) {
      ::PurgeComm(h_, PURGE_RXCLEAR | PURGE_TXCLEAR | PURGE_RXABORT | PURGE_TXABORT);
      ::SetCommState(h_, &dcb_);
      ::SetCommTimeouts(h_, &timeouts_);
    }
    ::CloseHandle(h_);
  }
  winHandle(const winHandle&) = delete;
  winHandle& operator=(const winHandle&) = delete;
  HANDLE get() const { return h_; }
  bool save() {
    dcb_.DCBlength = sizeof dcb_;
    saved_ = ::GetCommState(h_, &dcb_) && ::GetCommTimeouts(h_, &timeouts_);
    return saved_;
  }
  const DCB& saved() const { return dcb_; }

 private:
  HANDLE h_;
  bool saved_ = false;
  DCB dcb_{};
  COMMTIMEOUTS timeouts_{};
};

// The system's text for an error code, without the CR LF FormatMessage ends it with.
std::string systemText(DWORD code) {
  char buf[512];
  DWORD len = ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                               code, 0, buf, sizeof buf, nullptr);
  while (len > 0 && (buf[len - 1] == '\r' || buf[len - 1] == '\n' || buf[len - 1] == ' ')) --len;
  if (len == 0) return strfmt("error %lu", static_cast<unsigned long>(code));
  return std::string(buf, len);
}

// Takes the code from the caller, who reads GetLastError on the line after the failed
// call: a CloseHandle on the way out may overwrite it.
std::string sysError(const std::string& op, const std::string& name, DWORD code) {
  return op + " " + name + ": " + systemText(code);
}

// A bare name such as COM3 goes through the device namespace, which is the only way
// to reach COM10 and above; a name that starts with a backslash is taken as it is.
std::string devicePath(const std::string& name) {
  if (name.empty() || name[0] == '\\') return name;
  return "\\\\.\\" + name;
}

// Errors a read gets once the adapter is unplugged or the driver has let go of it.
bool deviceGone(DWORD code) {
  switch (code) {
  case ERROR_DEVICE_NOT_CONNECTED:
  case ERROR_DEV_NOT_EXIST:
  case ERROR_BAD_COMMAND:
  case ERROR_NOT_READY:
  case ERROR_ACCESS_DENIED: return true;
  default: return false;
  }
}

class windowsSerial final : public serialPort {
 public:
  windowsSerial(std::unique_ptr<winHandle> h, std::string name, long long baud)
      : serialPort(std::move(name), baud), h_(std::move(h)) {}

  ioResult read(uint8_t* buf, size_t n, int timeoutMs) override;
  ioResult write(const uint8_t* buf, size_t n, int timeoutMs) override;
  bool setLine(modemLine line, bool asserted, std::string& err) override;
  bool setRate(long long baud, std::string& err) override;

 private:
  bool setTimeouts(int timeoutMs, DWORD& code);
  bool queued(DWORD& count, DWORD& code) const;
  ioResult ioError(const char* op, DWORD code, size_t done = 0) const;

  std::unique_ptr<winHandle> h_;
  int timeoutMs_ = -1;  // the bound the port is set to; -1 until the first call
};

// A read returns as soon as one byte is there, or empty after timeoutMs; a write
// that the port has not taken within timeoutMs stops short. Set only on change.
bool windowsSerial::setTimeouts(int timeoutMs, DWORD& code) {
  timeoutMs = std::max(timeoutMs, 0);
  if (timeoutMs == timeoutMs_) return true;
  COMMTIMEOUTS to{};
  to.ReadIntervalTimeout = MAXDWORD;
  if (timeoutMs > 0) {
    // Both MAXDWORD and a constant below MAXDWORD: wait for the first byte only.
    to.ReadTotalTimeoutMultiplier = MAXDWORD;
    to.ReadTotalTimeoutConstant = static_cast<DWORD>(timeoutMs);
  }
  // A zero write constant would mean "no limit"; one millisecond is the least bound.
  to.WriteTotalTimeoutConstant = static_cast<DWORD>(std::max(timeoutMs, 1));
  if (!::SetCommTimeouts(h_->get(), &to)) {
    code = ::GetLastError();
    return false;
  }
  timeoutMs_ = timeoutMs;
  return true;
}

// Bytes received and not yet read.
bool windowsSerial::queued(DWORD& count, DWORD& code) const {
  DWORD errors = 0;
  COMSTAT stat{};
  if (!::ClearCommError(h_->get(), &errors, &stat)) {
    code = ::GetLastError();
    return false;
  }
  count = stat.cbInQue;
  return true;
}

ioResult windowsSerial::ioError(const char* op, DWORD code, size_t done) const {
  if (deviceGone(code)) return ioResult{ioResult::closed, done, disconnected(op, systemText(code))};
  return ioResult{ioResult::failed, done, sysError(op, name(), code)};
}

ioResult windowsSerial::read(uint8_t* buf, size_t n, int timeoutMs) {
  if (n == 0) return ioResult{ioResult::data, 0, ""};
  DWORD code = 0;
  DWORD ready = 0;
  if (!setTimeouts(timeoutMs, code) || !queued(ready, code)) return ioError("read", code);
  // Ask for what is already queued, or for a single byte when nothing is: the timeouts
  // return on the first byte on Windows, but Wine waits for the full count.
  const size_t want = ready > 0 ? std::min<size_t>(n, ready) : 1;
  DWORD got = 0;
  if (!::ReadFile(h_->get(), buf, static_cast<DWORD>(want), &got, nullptr)) {
    return ioError("read", ::GetLastError());
  }
  if (got == 0) return ioResult{};
  if (ready == 0 && n > got) {
    // The first byte came after a wait; the rest of its line is likely queued behind it.
    DWORD more = 0;
    if (queued(ready, code) && ready > 0 &&
        ::ReadFile(h_->get(), buf + got, static_cast<DWORD>(std::min<size_t>(n - got, ready)),
                   &more, nullptr)) {
      got += more;
    }
  }
  return ioResult{ioResult::data, got, ""};
}

ioResult windowsSerial::write(const uint8_t* buf, size_t n, int timeoutMs) {
  DWORD code = 0;
  if (!setTimeouts(timeoutMs, code)) return ioError("write", code);
  size_t done = 0;
  while (done < n) {
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(n - done, MAXDWORD));
    DWORD put = 0;
    if (!::WriteFile(h_->get(), buf + done, chunk, &put, nullptr)) {
      code = ::GetLastError();
      if (code != ERROR_TIMEOUT) return ioError("write", code, done);
    }
    done += put;
    if (put < chunk) return ioResult{ioResult::timedOut, done, ""};
  }
  return ioResult{ioResult::data, done, ""};
}

// Only the rate changes: the DCB as the port has it keeps the lines as they are.
bool windowsSerial::setRate(long long baud, std::string& err) {
  if (!checkRate(name(), baud, err)) return false;
  ::FlushFileBuffers(h_->get());
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  if (!::GetCommState(h_->get(), &dcb)) {
    err = sysError(strfmt("set baud rate %lld on", baud), name(), ::GetLastError());
    return false;
  }
  dcb.BaudRate = static_cast<DWORD>(baud);
  if (!::SetCommState(h_->get(), &dcb)) {
    err = sysError(strfmt("set baud rate %lld on", baud), name(), ::GetLastError());
    return false;
  }
  rateSet(baud);
  return true;
}

// The DCB leaves DTR and RTS to us (enabled and disabled, not handshaking), so the
// driver takes each change as it is. A virtual port without the lines refuses the call.
bool windowsSerial::setLine(modemLine line, bool asserted, std::string& err) {
  const bool dtr = line == modemLine::dtr;
  const DWORD func = dtr ? (asserted ? SETDTR : CLRDTR) : (asserted ? SETRTS : CLRRTS);
  if (::EscapeCommFunction(h_->get(), func)) return true;
  const DWORD code = ::GetLastError();
  const std::string op = strfmt("%s %s on", asserted ? "assert" : "release", dtr ? "DTR" : "RTS");
  if (deviceGone(code)) {
    err = disconnected(op.c_str(), systemText(code));
  } else if (code == ERROR_INVALID_FUNCTION || code == ERROR_NOT_SUPPORTED) {
    err = op + " " + name() +
          ": the port has no modem-control lines (put the chip into ISP mode by hand and leave "
          "the lines out)";
  } else {
    err = sysError(op, name(), code);
  }
  return false;
}

// Raw 8N1: no flow control of any kind, no character stripping or replacement, and
// errors do not stop the port. DTR on and RTS off are set here, through the DCB only.
void makeRaw(DCB& dcb, DWORD baud) {
  dcb.BaudRate = baud;
  dcb.ByteSize = 8;
  dcb.Parity = NOPARITY;
  dcb.StopBits = ONESTOPBIT;
  dcb.fBinary = TRUE;
  dcb.fParity = FALSE;
  dcb.fOutxCtsFlow = FALSE;
  dcb.fOutxDsrFlow = FALSE;
  dcb.fDsrSensitivity = FALSE;
  dcb.fDtrControl = DTR_CONTROL_ENABLE;
  dcb.fRtsControl = RTS_CONTROL_DISABLE;
  dcb.fTXContinueOnXoff = TRUE;
  dcb.fOutX = FALSE;
  dcb.fInX = FALSE;
  dcb.fErrorChar = FALSE;
  dcb.fNull = FALSE;
  dcb.fAbortOnError = FALSE;
}

bool configure(HANDLE h, const std::string& name, long long baud, DCB dcb, std::string& err) {
  if (!checkRate(name, baud, err)) return false;
  makeRaw(dcb, static_cast<DWORD>(baud));
  // The rate is what a driver most often refuses, so the message names it.
  if (!::SetCommState(h, &dcb)) {
    err = sysError(strfmt("set baud rate %lld on", baud), name, ::GetLastError());
    return false;
  }
  // Whatever the chip said before we were listening is of no use now.
  if (!::PurgeComm(h, PURGE_RXCLEAR | PURGE_TXCLEAR)) {
    err = sysError("configure", name, ::GetLastError());
    return false;
  }
  return true;
}

// The ports a user could have meant, when the one given does not exist.
std::string openHint(DWORD code) {
  if (code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND) return "";
  return portsNote(serialPortsHere());
}

}  // namespace

// Every serial port driver enters its ports under this key, one value each ("COM3").
std::vector<std::string> serialPortsHere(const std::string&) {
  std::vector<std::string> found;
  HKEY key;
  if (::RegOpenKeyExA(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) !=
      ERROR_SUCCESS) {
    return found;
  }
  for (DWORD i = 0;; ++i) {
    char name[256];
    DWORD nameLen = sizeof name;
    BYTE data[256];
    DWORD dataLen = sizeof data - 1;
    DWORD type = 0;
    const LONG r = ::RegEnumValueA(key, i, name, &nameLen, nullptr, &type, data, &dataLen);
    if (r == ERROR_NO_MORE_ITEMS) break;
    if (r != ERROR_SUCCESS || type != REG_SZ) continue;
    data[dataLen] = 0;
    const std::string port(reinterpret_cast<const char*>(data));
    if (!port.empty()) found.push_back(port);
  }
  ::RegCloseKey(key);
  // COM3 before COM10.
  std::sort(found.begin(), found.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() < b.size() : a < b;
  });
  return found;
}

std::unique_ptr<serialPort> openSerial(const std::string& name, long long baud, std::string& err,
                                       std::string* hint) {
  // No sharing: Windows grants a COM port to one handle at a time.
  auto h = std::make_unique<winHandle>(::CreateFileA(devicePath(name).c_str(),
                                                     GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                                     OPEN_EXISTING, 0, nullptr));
  if (h->get() == INVALID_HANDLE_VALUE) {
    const DWORD code = ::GetLastError();
    err = sysError("open", name, code);
    const std::string remedy = openHint(code);
    if (hint != nullptr) {
      *hint = remedy;
    } else {
      err += remedy;
    }
    return nullptr;
  }
  if (!h->save()) {
    const DWORD code = ::GetLastError();
    // NUL or a file opened by its full path: a handle, but no comm device behind it.
    const bool notPort = code == ERROR_INVALID_FUNCTION || code == ERROR_INVALID_HANDLE ||
                         code == ERROR_NOT_SUPPORTED || ::GetFileType(h->get()) != FILE_TYPE_CHAR;
    err = sysError("configure", notPort ? name + ": not a serial port" : name, code);
    return nullptr;
  }
  if (!configure(h->get(), name, baud, h->saved(), err)) return nullptr;
  return std::make_unique<windowsSerial>(std::move(h), name, baud);
}
