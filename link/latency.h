#pragma once

#include <optional>
#include <string>

// How long the port's USB adapter holds received bytes back before passing them on, where
// the system says: on Linux, an FTDI adapter's latency timer in sysfs (after the port was
// opened, which may have asked the driver for low latency). Nothing where it does not say.
// ROOT stands in for / in tests.
std::optional<int> adapterLatencyMs(const std::string& port, const std::string& root = "");
