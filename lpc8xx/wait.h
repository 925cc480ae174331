#pragma once

// --wait: asking again and again until the chip answers, for a user who starts the command
// first and then plugs the adapter in or presses the buttons.

#include <functional>
#include <string>

// How long to keep asking: seconds, or 0 for as long as nobody interrupts.
struct waitLimit {
  double seconds = 0;
};

// Runs attempt until it returns without failing. A failed attempt says nothing (its lines
// are dropped) and is tried again after a short pause; the first failure brings one line,
// `waitingFor`, that says what the run waits for. When the limit passes, the last attempt's
// lines go out and its failure ends the run; an interrupt ends it at once. The lines of the
// attempt that succeeds go out as they would have without the wait.
void untilItAnswers(const waitLimit& limit, const std::string& waitingFor,
                    const std::function<void()>& attempt);
