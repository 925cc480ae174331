#pragma once

#include <chrono>
#include <string>

#include "base/fd.h"

// Who has the client's side of the pty open, from inotify's open and close events on the
// slave device. Our own slave descriptor, opened before the watch began, is not counted,
// so a client that opens the port and closes it without a byte is seen as well.
// The kernel merges an event with the one queued before it when both are the same, so two
// closes in a row may arrive as one: the count is only a hint, and a close event, or a
// count that stays positive while nothing moves, is settled by asking the kernel who holds
// the device open.
class clientWatch {
 public:
  // On failure returns false and sets err.
  bool start(const std::string& slavePath, std::string& err);
  // Readable when events are waiting; give it to poll().
  int fd() const { return fd_.get(); }
  // Takes in the events that are waiting; after a close, settles the count.
  void update();
  // Sets the count to the descriptors other processes hold on the device now, when that
  // can be told. `provisional` emptyings the events showed since the last open are taken
  // back when someone still holds the device and no new open came.
  void settle(unsigned long provisional = 0);
  // Open descriptions of the device now; opens seen in all; and how often the last one
  // was closed (a client may close and the next open before we look).
  int clients() const { return clients_; }
  unsigned long opens() const { return opens_; }
  unsigned long emptied() const { return emptied_; }

 private:
  bool readEvents(unsigned long& provisional, bool& opened);

  fileDesc fd_;
  std::string slavePath_;
  int clients_ = 0;
  unsigned long opens_ = 0;
  unsigned long emptied_ = 0;
  std::chrono::steady_clock::time_point lastOpen_{};
};

// Descriptors on the device at path held by processes other than this one, from
// /proc/<pid>/fd. Not sure when a process started after this one has descriptors we may
// not read: it may hold the device.
struct holders {
  int count = 0;
  bool sure = true;
};
holders othersHolding(const std::string& path);
