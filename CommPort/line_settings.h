// The line settings text "baud,parity,data,stop" (e.g. "9600,E,8,1") and what it means.
//
// Pure functions, safe from any thread. Whether the system can apply a baud rate or mark and
// space parity is asked of the platform layer (serial_device.h).
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace zelmarind {

enum class Parity : char { None = 'N', Even = 'E', Odd = 'O', Mark = 'M', Space = 'S' };

struct LineSettings {
  int baud = 57600;
  Parity parity = Parity::None;
  int data_bits = 8;  // 5 to 8
  int stop_bits = 1;  // 1 or 2
  friend bool operator==(const LineSettings&, const LineSettings&) = default;
};

// Reads a settings text. Fields may be surrounded by blanks and the parity letter may be
// lower case. Returns nothing for any text the system cannot apply: a field missing or extra,
// a baud rate below 10 or not supported here, a parity letter other than N, E, O (M and S
// only where the system has mark and space parity), data bits outside 5..8, stop bits other
// than 1 or 2.
std::optional<LineSettings> ParseLineSettings(std::string_view text);

// The read interval the settings imply, in ms: 1000 / (baud / 10) + 1 with integer division.
// A parsed text always has baud >= 10, so this never divides by zero.
int ReadIntervalFor(const LineSettings& settings) noexcept;

// The shortest time a character can take on the line: start bit, data, parity, stop. A baud
// rate below 1 counts as 1.
std::chrono::microseconds CharacterTime(const LineSettings& settings) noexcept;

}  // namespace zelmarind
