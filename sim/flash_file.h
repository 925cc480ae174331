#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Reads at most the part's flashSize bytes; a longer file is an error. Sets err on failure.
bool loadFlash(const std::string& path, uint32_t flashSize, std::vector<uint8_t>& flash,
               std::string& err);

bool saveFlash(const std::string& path, const std::vector<uint8_t>& flash, std::string& err);
