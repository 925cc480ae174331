#pragma once

// The station's log: one record per board, appended whole (one write of a complete line)
// and synced before the board is reported, so that a killed station leaves no half record
// and loses none of a board it reported. JSON lines, or CSV with a header line.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "lpc8xx/jobfile.h"

struct boardRecord {
  std::string time;  // UTC, ISO 8601, when the board was started on
  std::string port;
  std::string part;      // the part's name, "" before J answered
  uint32_t partId = 0;   // 0 before J answered
  std::string bootCode;  // "1.0", "" before K answered
  std::string uid;       // 32 hex digits, "" before N answered
  std::string image;     // FILE as given
  std::string sha256;    // of FILE's bytes
  std::optional<uint32_t> serial;
  std::string sectors;  // "0-3", "" when nothing was erased
  std::string verify;   // echo, read or none
  bool passed = false;
  std::string failure;  // the failure's line, "" when it passed
  double seconds = 0;
};

// The record as one line (with its LF) in either form, and the CSV header.
std::string recordJson(const boardRecord& r);
std::string recordCsv(const boardRecord& r);
std::string csvHeader();
// Now in UTC: "2026-12-18T05:30:00Z".
std::string utcNow();

class jobLog {
 public:
  // Opens (or makes) FILE for appending; a failure is fatal.
  jobLog(const std::string& name, bool csv);
  // Appends the record in one write and syncs it; false with err when either failed.
  bool add(const boardRecord& r, std::string& err);

 private:
  std::mutex threads_;
  bool csv_;
  std::string openError_;
  jobFile file_;
};
