#pragma once

#include <cstdint>
#include <string>
#include <vector>

// SHA-256 of data, as 64 lower-case hex digits: how the station's log names an image.
std::string sha256Hex(const std::vector<uint8_t>& data);
