// What one write came to, in the words --json gives it: the fields a single write prints as
// its own object, and each port of a station inside its entry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace zelmarind::json {
class Object;
}

namespace zelmarind::station {

struct WriteResult {
  int exit_code = 0;
  std::string result;           // "written", "no-answer", "version-refused", ...
  std::string message;          // what went wrong, for the operator, in the chosen language
  std::size_t frames_sent = 0;  // frames put on the line, repeats included
  std::size_t frames_total = 0;
  std::size_t bytes = 0;    // image bytes passed so far
  std::size_t retries = 0;  // frames sent again because the controller asked again
  double seconds = 0;
  std::uint8_t image_version = 0;
  std::uint32_t image_sum = 0;
  std::string port;  // the device path, or "COM n (device)"; empty: not written
  std::string file;  // the image's absolute path
};

// The result's name for an exit code ("written", "no-answer", ...), as the JSON gives it.
const char* ResultName(int exit_code);

// Adds the result's fields to `object`, in the order a single write's JSON has them:
// result, exit_code, message (when there is one), frames, frames_total, bytes, seconds (three
// decimals), retries, image_version, image_sum (six hexadecimal digits), port (when known),
// file.
void AddResultFields(json::Object& object, const WriteResult& result);

}  // namespace zelmarind::station
