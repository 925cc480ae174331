// Ctrl-C and friends on POSIX: the handler that turns them into an orderly end.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>

#include "link/interrupt.h"

// timeout -s INT sends two, and a user presses twice: the second must not end the run
// before it has put the port back and said it was interrupted. In a child, as a caught
// signal stays caught.
TEST(catchInterruptsDeathTest, aSecondSignalIsNotedAndDoesNotKill) {
  for (const int second : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(second);
    EXPECT_EXIT(
        {
          catchInterrupts();
          ::raise(SIGINT);
          ::raise(second);
          ::raise(SIGINT);
          std::fprintf(stderr, "caught %d\n", interruptSignal());
          std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "caught 2\n");
  }
}
