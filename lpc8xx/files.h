#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Writes the bytes as the whole file (created or replaced). False, with err naming the
// step, the file and the system's reason, when that fails.
bool writeWholeFile(const std::string& path, const std::vector<uint8_t>& data, std::string& err);
