/*
 * Reads a file through stdio in 64 KB pieces, appending to the caller's vector and checking the
 * size limit before each append. Failures become one line of text built from errno or the limit.
 */
#include "base/readfile.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/strfmt.h"

namespace {

struct fileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

std::string sysError(const char* op, const std::string& path) {
  return std::string(op) + " " + path + ": " + std::strerror(errno);
}

}  // namespace

bool readFile(const std::string& path, size_t maxBytes, std::vector<uint8_t>& data,
              std::string& err) {
  std::unique_ptr<std::FILE, fileCloser> f(std::fopen(path.c_str(), "rb"));
  if (!f) {
    err = sysError("open", path);
    return false;
  }
  data.clear();
  uint8_t buf[65536];
  for (;;) {
    const size_t n = std::fread(buf, 1, sizeof buf, f.get());
    // data never outgrows maxBytes, so the subtraction cannot wrap.
    if (n > maxBytes - data.size()) {
      err = strfmt("read %s: larger than the limit of %zu bytes", path.c_str(), maxBytes);
      return false;
    }
    data.insert(data.end(), buf, buf + n);
    // Only a short read can mean the end or an error, so ferror decides between them.
    if (n == sizeof buf) continue;
    if (std::ferror(f.get())) {
      // A directory opens fine on POSIX and fails here with EISDIR.
      err = sysError("read", path);
      return false;
    }
    return true;
  }
}
