#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Reads the whole file in binary mode, up to maxBytes: a longer file (or an endless
// one such as /dev/zero) is refused once maxBytes have been read, so memory stays bounded.
// On failure returns false and sets err to "<operation> <path>: <reason>".
bool readFile(const std::string& path, size_t maxBytes, std::vector<uint8_t>& data,
              std::string& err);
