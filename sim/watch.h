#pragma once

#include <optional>
#include <string>

#include "base/fd.h"

// Who holds the client's side of the pty. The kernel knows whether anyone does now: while no
// descriptor of the slave is open anywhere (one a child inherited or a dup counts), the
// master reports a hang-up, and the next open clears it. What it cannot tell is what
// happened between two looks; inotify's open and close events on the slave, in their
// order, tell a client that closed the port from the next one that opened it meanwhile.
// The kernel merges an event into the one queued before it when both are the same, so the
// events' count of open descriptions is only a hint that each look settles with the
// hang-up.
class clientWatch {
 public:
  // master: the pty's master, asked at each look. On failure returns false and sets err.
  bool start(const std::string& slavePath, const fileDesc& master, std::string& err);
  // Readable when events are waiting; give it to poll().
  int fd() const { return fd_.get(); }
  // Takes in the waiting events, then the kernel's word on whether anyone holds the port.
  void look();
  // Counted from the start: clients that found the port free, and the times it fell free
  // again. The n-th arrival is the n-th session's client; it has gone once departures()
  // reaches n.
  unsigned long arrivals() const { return arrivals_; }
  unsigned long departures() const { return departures_; }
  // Someone holds the port, as far as we know.
  bool held() const { return arrivals_ > departures_; }

 private:
  void readEvents(bool& fellFree);
  std::optional<bool> hungUp() const;

  fileDesc fd_;
  const fileDesc* master_ = nullptr;
  int count_ = 0;  // open descriptions of the slave, by the events
  // The events said the port fell free, the kernel that it is held: a departure not yet
  // counted, until the next event shows whether it was one.
  bool unsure_ = false;
  unsigned long arrivals_ = 0;
  unsigned long departures_ = 0;
};
