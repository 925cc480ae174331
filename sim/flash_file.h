#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Reads at most the chip's 4 KB; a longer file is an error. Sets err on failure.
bool loadFlash(const std::string& path, std::vector<uint8_t>& flash, std::string& err);

bool saveFlash(const std::string& path, const std::vector<uint8_t>& flash, std::string& err);
