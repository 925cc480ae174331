#pragma once

// Intel HEX as a file for others to read back: data records of 16 bytes, an extended
// linear address record wherever the upper 16 address bits change, and the end record.

#include <cstdint>
#include <string>
#include <vector>

std::string intelHex(const std::vector<uint8_t>& data, uint32_t base);
