#pragma once

// Intel HEX as a file for others to read back: data records of 16 bytes, an extended
// linear address record wherever the upper 16 address bits change, and the end record.

#include <cstdint>
#include <string>
#include <vector>

std::string intelHex(const std::vector<uint8_t>& data, uint32_t base);

// Motorola S-records for the same: an S0 header, data records of 16 bytes with the shortest
// address that reaches the end (S1: 16 bits, S2: 24, S3: 32), and the matching S9/S8/S7
// end record with start address 0.
std::string sRecords(const std::vector<uint8_t>& data, uint32_t base);
