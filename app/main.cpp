#ifdef _WIN32
#  include <fcntl.h>
#  include <io.h>
#endif

#include <cstdio>

#include "app/run.h"

int main(int argc, char** argv) {
#ifdef _WIN32
  // Without this every "\n" on stderr leaves as CR LF.
  _setmode(_fileno(stderr), _O_BINARY);
#endif
  return run(argc, argv);
}
