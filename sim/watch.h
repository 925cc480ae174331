#pragma once

#include <string>

#include "base/fd.h"

// Who has the client's side of the pty open, from inotify's open and close events on the
// slave device. Our own slave descriptor, opened before the watch began, is not counted,
// so a client that opens the port and closes it without a byte is seen as well.
class clientWatch {
 public:
  // On failure returns false and sets err.
  bool start(const std::string& slavePath, std::string& err);
  // Readable when events are waiting; give it to poll().
  int fd() const { return fd_.get(); }
  // Takes in the events that are waiting.
  void update();
  // Open descriptions of the device now; opens seen in all; and how often the last one
  // was closed (a client may close and the next open before we look).
  int clients() const { return clients_; }
  unsigned long opens() const { return opens_; }
  unsigned long emptied() const { return emptied_; }

 private:
  fileDesc fd_;
  int clients_ = 0;
  unsigned long opens_ = 0;
  unsigned long emptied_ = 0;
};
