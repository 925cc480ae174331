#pragma once

// The one place where a failure becomes the run's last line: what failed, the state the
// chip and its flash are left in, and what to do.
//
// The code that meets a failure knows what failed and what kind of failure it is; the
// command that runs knows what the chip and its flash hold at that moment and what
// would finish the job. A command says the latter with a failureScene; a failure names
// its kind with failed(), and the line is made here from both. Without a scene (flash810,
// whose lines stay as they are) the line is the failure's text alone.

#include <string>

enum class failKind {
  port,     // the port failed or went away (an adapter pulled out, a read error)
  silent,   // the chip stopped answering, or its answer never ended
  refused,  // the chip answered a command with an error code
  garbled,  // the chip's answers made no sense (out of step, not numbers)
};

// While one lives, failures are told in its terms; they nest, the newest counts. Each
// thread has its own (a station's boards, one thread each).
class failureScene {
 public:
  // state: "nothing was erased or written"; again: "run lpc8xx load again". inIsp: the
  // remedy needs the chip in ISP mode first (it says how to get it there).
  failureScene(std::string state, std::string again, bool inIsp = true);
  ~failureScene();
  failureScene(const failureScene&) = delete;
  failureScene& operator=(const failureScene&) = delete;
  // The run went on: a failure from here on leaves this, and `again` (when given) does.
  void now(std::string state, std::string again = "", bool inIsp = true);

  const std::string& state() const { return state_; }
  const std::string& again() const { return again_; }
  bool inIsp() const { return inIsp_; }

 private:
  std::string state_;
  std::string again_;
  bool inIsp_;
  failureScene* outer_;
  int unwinding_;  // exceptions on their way out when it was made
};

// What the newest scene said when an exception took it down (a run cut off by a signal
// unwinds every scene before its line is written): "<state>: <again>", or "" when none
// was. For the calling thread.
std::string failureLeftByInterrupt();

// How the remedies say to reset into ISP mode ("hold PIO0_1 low while resetting it"):
// until the part is known, the pins of all. For the calling thread.
void failureIspHold(std::string hold);

// For the operations below a command: what the flash holds now, if a scene is set.
void failureStateNow(std::string state);

// "what; <state>: <remedy>" under a scene, what alone without one.
std::string failureLine(failKind kind, const std::string& what);

// Logs failureLine(kind, what) and ends the run as fatal() does.
[[noreturn]] void failed(failKind kind, const std::string& what);
