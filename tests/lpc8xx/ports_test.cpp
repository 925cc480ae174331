/*
 * Hands defaultPort fixed lists of device names and checks both the port it returns and the text
 * it leaves in err. The list is an argument, so no adapter has to be plugged in.
 */
#include "lpc8xx/ports.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

TEST(defaultPort, theOneUsbAdapterOrAnErrorNamingThePorts) {
  struct portCase {
    std::vector<std::string> here;
    std::string port;   // "" when the choice fails
    std::string error;  // the whole line then
  };
  // With no adapter the message lists whatever serial ports exist; with two it lists just those
  // two and leaves /dev/ttyS0 out.
  const portCase cases[] = {
      {{"/dev/ttyS0", "/dev/ttyUSB0"}, "/dev/ttyUSB0", ""},
      {{"/dev/ttyACM3"}, "/dev/ttyACM3", ""},
      {{"/dev/cu.Bluetooth-Incoming-Port", "/dev/cu.usbserial-A10K"}, "/dev/cu.usbserial-A10K", ""},
      {{},
       "",
       "no USB serial adapter found: plug one in, or name the port with -p PORT (no serial port "
       "found here)"},
      {{"/dev/ttyS0", "/dev/ttyAMA0"},
       "",
       "no USB serial adapter found: plug one in, or name the port with -p PORT (serial ports "
       "here: /dev/ttyS0, /dev/ttyAMA0)"},
      {{"/dev/ttyS0", "/dev/ttyUSB0", "/dev/ttyUSB1"},
       "",
       "more than one USB serial adapter: name the one to use with -p PORT (serial ports here: "
       "/dev/ttyUSB0, /dev/ttyUSB1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.here));
    // Fresh for each row, so a success must leave it empty.
    std::string err;
    EXPECT_EQ(defaultPort(c.here, err), c.port);
    EXPECT_EQ(err, c.error);
  }
}
