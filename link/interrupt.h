#pragma once

// Ctrl-C and friends while the chip is being talked to. The handler only records the
// signal; the waits on the port notice it, the run unwinds (the port puts its settings
// back) and main ends the process the way the signal would have.

// Catches SIGINT, SIGTERM and SIGHUP (Ctrl-C, Ctrl-Break and closing the console on
// Windows); one that was ignored when the tool started stays ignored. The handler stays
// for the whole run: a second signal while the run unwinds changes nothing, so the
// interrupted line and the port's settings go out once, whatever arrives.
void catchInterrupts();

// The signal caught so far, or 0.
int interruptSignal();

// A descriptor that becomes readable once a signal has been caught, for poll(); -1 on
// systems without one (their waits check interruptSignal() in short slices instead).
int interruptFd();

// The signal's name for the log: "SIGINT", "Ctrl-C", ...
const char* interruptName(int sig);

// Ends the process as the signal would have (a shell shows 128 + its number).
[[noreturn]] void endByInterrupt(int sig);
