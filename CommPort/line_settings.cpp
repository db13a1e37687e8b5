#include "CommPort/line_settings.h"

#include <algorithm>
#include <charconv>
#include <vector>

#include "CommPort/serial_device.h"

namespace zelmarind {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

std::optional<int> Number(std::string_view s) {
  int value = 0;
  const char* end = s.data() + s.size();
  const auto [ptr, ec] = std::from_chars(s.data(), end, value);
  if (s.empty() || ec != std::errc() || ptr != end)
    return std::nullopt;
  return value;
}

}  // namespace

std::optional<LineSettings> ParseLineSettings(std::string_view text) {
  std::vector<std::string_view> fields;
  for (;;) {
    const auto comma = text.find(',');
    fields.push_back(Trim(text.substr(0, comma)));
    if (comma == std::string_view::npos)
      break;
    text.remove_prefix(comma + 1);
  }
  if (fields.size() != 4)
    return std::nullopt;

  LineSettings s;
  const auto baud = Number(fields[0]);
  if (!baud || *baud < 10 || !IsSupportedBaudRate(*baud))
    return std::nullopt;
  s.baud = *baud;

  if (fields[1].size() != 1)
    return std::nullopt;
  switch (fields[1][0]) {
    case 'N':
    case 'n':
      s.parity = Parity::None;
      break;
    case 'E':
    case 'e':
      s.parity = Parity::Even;
      break;
    case 'O':
    case 'o':
      s.parity = Parity::Odd;
      break;
    case 'M':
    case 'm':
      s.parity = Parity::Mark;
      break;
    case 'S':
    case 's':
      s.parity = Parity::Space;
      break;
    default:
      return std::nullopt;
  }

  const auto data = Number(fields[2]);
  if (!data || *data < 5 || *data > 8)
    return std::nullopt;
  s.data_bits = *data;

  const auto stop = Number(fields[3]);
  if (!stop || (*stop != 1 && *stop != 2))
    return std::nullopt;
  s.stop_bits = *stop;
  return s;
}

int ReadIntervalFor(const LineSettings& settings) noexcept {
  return 1000 / (settings.baud / 10) + 1;
}

std::chrono::microseconds CharacterTime(const LineSettings& settings) noexcept {
  const int bits =
      1 + settings.data_bits + (settings.parity == Parity::None ? 0 : 1) + settings.stop_bits;
  return std::chrono::microseconds(bits * 1000000LL / std::max(settings.baud, 1));
}

}  // namespace zelmarind
