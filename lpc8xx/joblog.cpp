#include "lpc8xx/joblog.h"

#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>

#include "base/log.h"
#include "base/strfmt.h"

namespace {

// A JSON string: quotes, backslashes and control characters escaped; other bytes as they
// are (a file name that is not UTF-8 stays as the system gave it).
std::string jsonText(const std::string& s) {
  std::string out = "\"";
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (ch == '"' || ch == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20 || c == 0x7F) {
      out += strfmt("\\u%04x", c);
    } else {
      out += ch;
    }
  }
  return out + "\"";
}

// A CSV field: quoted, with its quotes doubled, where it holds a comma, a quote or a line
// end; a line end never reaches the log (one record, one line), so it becomes a space.
std::string csvText(std::string s) {
  for (char& ch : s) {
    if (ch == '\r' || ch == '\n') ch = ' ';
  }
  if (s.find_first_of(",\"") == std::string::npos) return s;
  std::string out = "\"";
  for (const char ch : s) {
    out += ch;
    if (ch == '"') out += '"';
  }
  return out + "\"";
}

std::string orNull(const std::string& s) { return s.empty() ? "null" : jsonText(s); }

}  // namespace

std::string utcNow() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
#ifdef _WIN32
  gmtime_s(&tm, &now);
#else
  gmtime_r(&now, &tm);
#endif
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string recordJson(const boardRecord& r) {
  std::string out = "{\"time\":" + jsonText(r.time);
  out += ",\"port\":" + jsonText(r.port);
  out += ",\"part\":" + orNull(r.part);
  out += ",\"part_id\":" + (r.partId != 0 ? std::to_string(r.partId) : std::string("null"));
  out += ",\"boot_code\":" + orNull(r.bootCode);
  out += ",\"unique_id\":" + orNull(r.uid);
  out += ",\"image\":" + jsonText(r.image);
  out += ",\"sha256\":" + jsonText(r.sha256);
  out += ",\"serial\":" + (r.serial ? std::to_string(*r.serial) : std::string("null"));
  out += ",\"sectors\":" + orNull(r.sectors);
  out += ",\"verify\":" + jsonText(r.verify);
  out += std::string(",\"result\":") + (r.passed ? "\"passed\"" : "\"failed\"");
  out += ",\"failure\":" + orNull(r.failure);
  out += strfmt(",\"seconds\":%.2f}\n", r.seconds);
  return out;
}

std::string csvHeader() {
  return "time,port,part,part_id,boot_code,unique_id,image,sha256,serial,sectors,verify,"
         "result,failure,seconds\n";
}

std::string recordCsv(const boardRecord& r) {
  const std::string fields[] = {r.time,
                                r.port,
                                r.part,
                                r.partId != 0 ? std::to_string(r.partId) : "",
                                r.bootCode,
                                r.uid,
                                r.image,
                                r.sha256,
                                r.serial ? std::to_string(*r.serial) : "",
                                r.sectors,
                                r.verify,
                                r.passed ? "passed" : "failed",
                                r.failure,
                                strfmt("%.2f", r.seconds)};
  std::string out;
  for (const std::string& f : fields) out += (&f == fields ? "" : ",") + csvText(f);
  return out + "\n";
}

jobLog::jobLog(const std::string& name, bool csv) : csv_(csv), file_(name, true, openError_) {
  if (!file_.open()) fatal(openError_);
}

bool jobLog::add(const boardRecord& r, std::string& err) {
  const std::lock_guard<std::mutex> hold(threads_);
  // Locked, so that another station's record (or header) never lands in between, even
  // where append is not atomic (a network filesystem).
  if (!file_.lock(err)) return false;
  struct unlocker {
    jobFile& f;
    ~unlocker() { f.unlock(); }
  } unlockLater{file_};
  std::string line = csv_ ? recordCsv(r) : recordJson(r);
  if (csv_ && file_.size() == 0) line = csvHeader() + line;
  return file_.append(line, err) && file_.sync(err);
}
