#include "link/entry.h"

#ifdef _WIN32
#  include <fcntl.h>
#  include <io.h>
#endif

#include <new>

#include "base/log.h"
#include "link/interrupt.h"

int guardedMain(int argc, char** argv, int (*body)(int, char**)) {
#ifdef _WIN32
  // Without this every "\n" on stderr leaves as CR LF.
  _setmode(_fileno(stderr), _O_BINARY);
#endif
  logSetUp();
  try {
    return body(argc, argv);
  } catch (const fatalExit& e) {
    // Everything the run held has been released on the way here.
    if (e.signal != 0) endByInterrupt(e.signal);
    return e.status;
  } catch (const std::bad_alloc&) {
    // What failed to fit has been freed by now, so the line normally finds room; if
    // not, a plain one that needs none, after the lines held so far.
    try {
      logLine("out of memory: the run stopped");
    } catch (const std::bad_alloc&) {
      logLastResort("out of memory: the run stopped");
    }
    return 1;
  }
}
