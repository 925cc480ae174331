#include "base/failure.h"

#include <exception>
#include <string>
#include <utility>

#include "base/log.h"

namespace {

// Each thread its own: a station's boards fail each in their own terms.
thread_local failureScene* current = nullptr;
thread_local std::string ispHold = "hold its ISP pin low while resetting it";
// What the newest scene said as an interrupt's exception took it down.
thread_local std::string leftByInterrupt;

std::string resetIntoIsp() { return "reset the chip into ISP mode (" + ispHold + ")"; }

// What to do: whatever the kind of failure asks first, then the command again.
std::string remedy(failKind kind, const failureScene& s) {
  const std::string then = " and " + s.again();
  if (!s.inIsp()) {
    return kind == failKind::port ? "check the adapter, its cable and its port, then " + s.again()
                                  : s.again();
  }
  switch (kind) {
  case failKind::port:
    return "check the adapter, its cable and its port, then " + resetIntoIsp() + then;
  case failKind::silent: return resetIntoIsp() + then;
  case failKind::refused: return resetIntoIsp() + then;
  case failKind::garbled:
    return "check the wiring (TXD, RXD, ground), then " + resetIntoIsp() + then;
  }
  return s.again();
}

}  // namespace

failureScene::failureScene(std::string state, std::string again, bool inIsp)
    : state_(std::move(state)),
      again_(std::move(again)),
      inIsp_(inIsp),
      outer_(current),
      unwinding_(std::uncaught_exceptions()) {
  leftByInterrupt.clear();  // the run went on: whatever an earlier exception left is past
  current = this;
}

failureScene::~failureScene() {
  current = outer_;
  // Kept whatever ends the run; only an interrupt's line asks for it (a failure's line
  // has said it already).
  if (std::uncaught_exceptions() > unwinding_ && leftByInterrupt.empty()) {
    leftByInterrupt = state_ + ": " + again_;
  }
}

void failureScene::now(std::string state, std::string again, bool inIsp) {
  leftByInterrupt.clear();
  state_ = std::move(state);
  if (!again.empty()) again_ = std::move(again);
  inIsp_ = inIsp;
}

void failureStateNow(std::string state) {
  if (current != nullptr) current->now(std::move(state), "", current->inIsp());
}

void failureIspHold(std::string hold) { ispHold = std::move(hold); }

std::string failureLine(failKind kind, const std::string& what) {
  if (current == nullptr) return what;
  return what + "; " + current->state() + ": " + remedy(kind, *current);
}

void failed(failKind kind, const std::string& what) { fatal(failureLine(kind, what)); }

std::string failureLeftByInterrupt() { return leftByInterrupt; }
