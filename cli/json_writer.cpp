#include "cli/json_writer.h"

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <utility>

namespace zelmarind::json {
namespace {

using Value = nlohmann::ordered_json;

// The length of the well-formed UTF-8 sequence at `text[at]`, or 0 with `bad` set to how many
// bytes form the longest start of one (at least 1), which become one U+FFFD.
std::size_t SequenceAt(std::string_view text, std::size_t at, std::size_t& bad) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char first = byte(at);
  if (first < 0x80)
    return 1;
  std::size_t length = 0;
  unsigned char low = 0x80;  // the range of the second byte; the later ones are 80..BF
  unsigned char high = 0xBF;
  if (first >= 0xC2 && first <= 0xDF) {
    length = 2;
  } else if (first >= 0xE0 && first <= 0xEF) {
    length = 3;
    low = first == 0xE0 ? 0xA0 : 0x80;   // no overlong forms
    high = first == 0xED ? 0x9F : 0xBF;  // no surrogates
  } else if (first >= 0xF0 && first <= 0xF4) {
    length = 4;
    low = first == 0xF0 ? 0x90 : 0x80;   // no overlong forms
    high = first == 0xF4 ? 0x8F : 0xBF;  // nothing above U+10FFFF
  } else {
    bad = 1;
    return 0;
  }
  std::size_t i = 1;
  for (; i < length && at + i < text.size(); ++i) {
    const unsigned char b = byte(at + i);
    if (i == 1 ? (b < low || b > high) : (b < 0x80 || b > 0xBF))
      break;
  }
  if (i == length)
    return length;
  bad = i;
  return 0;
}

bool IsValidUtf8(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    std::size_t bad = 0;
    const std::size_t n = SequenceAt(text, at, bad);
    if (n == 0)
      return false;
    at += n;
  }
  return true;
}

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  }
  return out;
}

// Writes `value` on one line. The library writes the texts (escaping them) and the numbers;
// a number of fixed decimals is held as a binary value of its digits, which nothing else here
// makes, and is written as those digits.
void Write(const Value& value, std::string& out) {
  switch (value.type()) {
    case Value::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first)
          out += ',';
        first = false;
        out += Value(it.key()).dump();
        out += ':';
        Write(it.value(), out);
      }
      out += '}';
      break;
    }
    case Value::value_t::array: {
      out += '[';
      bool first = true;
      for (const Value& element : value) {
        if (!first)
          out += ',';
        first = false;
        Write(element, out);
      }
      out += ']';
      break;
    }
    case Value::value_t::binary: {
      const auto& digits = value.get_binary();
      out.append(digits.begin(), digits.end());
      break;
    }
    default:
      out += value.dump();
      break;
  }
}

Value FixedValue(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  const std::string_view digits(text);
  return Value::binary(Value::binary_t::container_type(digits.begin(), digits.end()));
}

// `text` as valid UTF-8: itself when it is, else with U+FFFD for each ill-formed sequence.
// True in `valid` when the text needed no change.
std::string ValidUtf8(std::string_view text, bool& valid) {
  valid = IsValidUtf8(text);
  if (valid)
    return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  for (std::size_t at = 0; at < text.size();) {
    std::size_t bad = 0;
    const std::size_t n = SequenceAt(text, at, bad);
    if (n > 0) {
      out.append(text.substr(at, n));
      at += n;
    } else {
      out += "\xEF\xBF\xBD";  // U+FFFD
      at += bad;
    }
  }
  return out;
}

}  // namespace

std::string ValidUtf8(std::string_view text) {
  bool valid = false;
  return ValidUtf8(text, valid);
}

std::string ForTerminal(std::string_view text, std::size_t max_columns) {
  // Enough of the input for `max_columns` columns however it is made (a character takes at
  // most four bytes), so that a huge text costs no more than a short one.
  const std::size_t enough = max_columns * 4 + 4;
  bool cut = text.size() > enough;
  const std::string valid = ValidUtf8(text.substr(0, std::min(text.size(), enough)));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  std::size_t columns = 0;
  // Where the text would end if the ellipsis had to follow: the last point with a column left.
  std::size_t room_at = 0;
  for (std::size_t at = 0; at < valid.size();) {
    const auto b = static_cast<unsigned char>(valid[at]);
    std::string piece;
    std::size_t length = 1;
    if (b < 0x20 || b == 0x7F) {
      piece = {'\\', 'x', kHex[b >> 4], kHex[b & 0xF]};
    } else if (b == '\\') {
      piece = "\\\\";
    } else if (b == 0xC2 && at + 1 < valid.size() &&
               static_cast<unsigned char>(valid[at + 1]) < 0xA0) {
      // U+0080..U+009F: C1 controls, which some terminals take as the start of a sequence.
      const auto c = static_cast<unsigned char>(valid[at + 1]);
      piece = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      length = 2;
    } else {
      length = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
      piece = valid.substr(at, length);
    }
    const std::size_t width = piece.size() == length ? 1 : piece.size();
    if (columns + width > max_columns) {
      cut = true;
      break;
    }
    out += piece;
    columns += width;
    at += length;
    if (columns < max_columns)
      room_at = out.size();
  }
  if (cut && max_columns > 0) {
    if (columns >= max_columns)
      out.resize(room_at);
    out += "\xE2\x80\xA6";  // …
  }
  return out;
}

struct Object::Impl {
  Value value = Value::object();
};

struct Array::Impl {
  Value value = Value::array();
};

Object::Object() : impl_(std::make_unique<Impl>()) {}
Object::~Object() = default;
Object::Object(Object&&) noexcept = default;
Object& Object::operator=(Object&&) noexcept = default;

Object& Object::Text(std::string_view name, std::string_view text) {
  bool valid = true;
  impl_->value[std::string(name)] = ValidUtf8(text, valid);
  if (!valid)
    impl_->value[std::string(name) + "_bytes"] = Hex(text);
  return *this;
}

Object& Object::Signed(std::string_view name, std::int64_t value) {
  impl_->value[std::string(name)] = value;
  return *this;
}

Object& Object::Unsigned(std::string_view name, std::uint64_t value) {
  impl_->value[std::string(name)] = value;
  return *this;
}

Object& Object::Bool(std::string_view name, bool value) {
  impl_->value[std::string(name)] = value;
  return *this;
}

Object& Object::Null(std::string_view name) {
  impl_->value[std::string(name)] = nullptr;
  return *this;
}

Object& Object::Fixed(std::string_view name, double value, int decimals) {
  impl_->value[std::string(name)] = FixedValue(value, decimals);
  return *this;
}

Object& Object::Add(std::string_view name, Object child) {
  impl_->value[std::string(name)] = std::move(child.impl_->value);
  return *this;
}

Object& Object::Add(std::string_view name, Array child) {
  impl_->value[std::string(name)] = std::move(child.impl_->value);
  return *this;
}

std::string Object::Dump() const {
  std::string out;
  Write(impl_->value, out);
  return out;
}

Array::Array() : impl_(std::make_unique<Impl>()) {}
Array::~Array() = default;
Array::Array(Array&&) noexcept = default;
Array& Array::operator=(Array&&) noexcept = default;

Array& Array::Text(std::string_view text) {
  bool valid = true;
  impl_->value.push_back(ValidUtf8(text, valid));
  return *this;
}

Array& Array::Signed(std::int64_t value) {
  impl_->value.push_back(value);
  return *this;
}

Array& Array::Unsigned(std::uint64_t value) {
  impl_->value.push_back(value);
  return *this;
}

Array& Array::Add(Object child) {
  impl_->value.push_back(std::move(child.impl_->value));
  return *this;
}

std::string Array::Dump() const {
  std::string out;
  Write(impl_->value, out);
  return out;
}

}  // namespace zelmarind::json
