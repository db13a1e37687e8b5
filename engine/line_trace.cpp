/*
 * Turns each serial event into one text line and writes it to a single file. Record builds the
 * line in a local string, has DecodeFrame describe the bytes, and takes the mutex only for the
 * write, so threads format in parallel.
 */
#include "engine/line_trace.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "base/text_error.h"
#include "link/frame.h"

namespace zelmarind {

LineTrace::LineTrace(const std::string& path) : file_(std::fopen(path.c_str(), "we")) {
  // A throw here skips the destructor, so its fclose never gets a null file.
  if (file_ == nullptr)
    throw TextError("Не удаётся открыть файл трассы {0}: {1}", {path, std::strerror(errno)});
}

LineTrace::~LineTrace() {
  std::fclose(file_);
}

std::string LineTrace::DecodeFrame(std::span<const std::uint8_t> bytes) {
  // Size goes first because the other tests read into the bytes. Byte 3 must equal the whole
  // count, so a partial frame yields an empty string.
  if (bytes.size() < kShortestFrame || !PassesHeaderTest(bytes.first(kHeaderLength)) ||
      bytes[3] != bytes.size()) {
    return {};
  }
  char text[96];
  const unsigned command = bytes[4];
  const char* name = command == RequestFrame ? "request"
                     : command == DataFrame  ? "data"
                     : command == AckFrame   ? "ack"
                     : command == FinalFrame ? "final"
                                             : "command";
  // Data frames and acknowledgements carry the image offset (bytes 6 and 7) and the count
  // (byte 8); the others only their command and length.
  if ((command == DataFrame || command == AckFrame) && bytes.size() >= 10) {
    // Low byte first: 40 01 gives 0x0140, printed as 320.
    std::snprintf(text, sizeof text, "%s %02X offset %u length %u", name, command,
                  static_cast<unsigned>(bytes[6] | bytes[7] << 8), static_cast<unsigned>(bytes[8]));
  } else {
    std::snprintf(text, sizeof text, "%s %02X length %zu", name, command, bytes.size());
  }
  return text;
}

void LineTrace::Record(std::chrono::steady_clock::time_point at, std::string_view port,
                       std::string_view direction, std::span<const std::uint8_t> bytes) {
  std::string line = std::to_string(
      std::chrono::duration_cast<std::chrono::microseconds>(at.time_since_epoch()).count());
  line += ' ';
  line += port;
  line += ' ';
  line += direction;
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const std::uint8_t b : bytes) {
    line += ' ';
    line += kHex[b >> 4];
    line += kHex[b & 0x0F];
  }
  if (const std::string frame = DecodeFrame(bytes); !frame.empty()) {
    line += " | ";
    line += frame;
  }
  line += '\n';
  // Lines land in lock order, so times from different threads may run slightly backwards.
  std::lock_guard lock(mutex_);
  std::fwrite(line.data(), 1, line.size(), file_);
  // Flushing each line keeps it if the process crashes later.
  std::fflush(file_);
}

}  // namespace zelmarind
