// The result log: one JSON line per write, appended to a file that several stations on one
// machine may share.
//
// Every line goes out in one write() on a descriptor opened with O_APPEND, so lines from
// several processes never interleave, and is forced to the disk (fsync) before Append
// returns, so a crash or a power cut loses at most the line being written.
//
// Threads: one thread at a time per ResultLog.
#pragma once

#include <cstdint>
#include <string>

#include "base/unique_fd.h"

namespace zelmarind::station {

struct LogEntry {
  std::string port;    // as given on the command line
  std::string device;  // the by-id name when known, else the device path
  std::string image_path;
  std::size_t image_size = 0;
  std::string version_label;
  std::uint32_t image_sum = 0;
  std::string result;  // "written", "no-answer", ...
  int exit_code = 0;
  std::size_t frames = 0;   // frames put on the line
  std::size_t retries = 0;  // frames sent again
  double seconds = 0;
  std::uint64_t unit = 0;  // the port's unit count, from 1
};

// The entry as one JSON object without the line feed; `time` is the local time in ISO 8601
// with its offset, `host` the machine's name.
std::string LogLine(const LogEntry& entry, const std::string& time, const std::string& host);

// Now, local time, "2026-12-16T03:04:05+01:00".
std::string LocalTimeIso8601();
std::string HostName();

class ResultLog {
 public:
  // Opens (creating) `path` for appending; false with `error` naming the file and the reason.
  bool Open(const std::string& path, std::string& error);
  // Writes the line and its line feed at once and flushes it to the disk; false with `error`
  // when that failed (a short write leaves a partial last line, never a changed earlier one).
  bool Append(const std::string& line, std::string& error);
  bool is_open() const { return static_cast<bool>(fd_); }

 private:
  UniqueFd fd_;
  std::string path_;
};

}  // namespace zelmarind::station
