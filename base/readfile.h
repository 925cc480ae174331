#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Reads the whole file in binary mode. On failure returns false and sets err to
// "<operation> <path>: <reason>".
bool readFile(const std::string& path, std::vector<uint8_t>& data, std::string& err);
