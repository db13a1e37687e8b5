// The one writer of the JSON this program prints and stores: the result of --json (one port or
// a station), the result log's lines and --list-ports --json. Objects keep their fields in the
// order they are added, so a line reads the same from one version to the next.
//
// Texts are bytes: a file name or a device path need not be UTF-8, yet every line must be valid
// JSON and no byte may be lost. The rule, kept here and nowhere else:
//   - a text that is valid UTF-8 is written as it is (control characters escaped);
//   - otherwise every ill-formed sequence (its longest start that could still have become a
//     character) is written as U+FFFD, and the object gets a field "<name>_bytes" right after
//     the text, holding the text's raw bytes as lowercase hexadecimal digits. The field is there
//     only when the text was not valid UTF-8, so a reader that finds no "_bytes" field knows
//     the text is the name itself.
//   - A text in an array has no name to give its bytes: it is written with U+FFFD alone. The
//     arrays of texts written here repeat a text that an object beside them carries whole
//     (the station's "failed_ports" list the ports of its "ports" entries).
//
// The JSON library stays inside json_writer.cpp: it is heavy to compile, and no caller needs
// more than this.
//
// Threads: any; an Object or an Array belongs to one thread at a time.
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

namespace zelmarind::json {

// The same rule for texts shown rather than stored. Whatever comes from outside (a server's
// message, a name read back from a log or a database) goes through these where it enters,
// once.
//
// `text` as valid UTF-8: itself when it is, else each ill-formed sequence becomes U+FFFD.
std::string ValidUtf8(std::string_view text);
// `text` made safe to print on a terminal: valid UTF-8 as above; every control character (C0,
// DEL and C1, which a terminal would act on: a line feed, a carriage return, ESC) written as
// "\xNN" (C1 as "\u0085"), and a backslash as "\\", so that the escapes cannot be forged;
// then cut to at most `max_columns` columns (a character a column), a cut text ending in
// "…". What the escapes and the ellipsis take counts towards the columns.
std::string ForTerminal(std::string_view text, std::size_t max_columns);

class Array;

class Object {
 public:
  Object();
  ~Object();
  Object(Object&&) noexcept;
  Object& operator=(Object&&) noexcept;

  // Bytes of any kind; see the rule above.
  Object& Text(std::string_view name, std::string_view text);
  template <std::integral T>
  Object& Number(std::string_view name, T value) {
    if constexpr (std::is_same_v<T, bool>)
      return Bool(name, value);
    else if constexpr (std::is_signed_v<T>)
      return Signed(name, value);
    else
      return Unsigned(name, value);
  }
  Object& Bool(std::string_view name, bool value);
  Object& Null(std::string_view name);
  // A number written with a fixed count of decimals, as "%.3f" would: 12.346, 0.500.
  Object& Fixed(std::string_view name, double value, int decimals);
  Object& Add(std::string_view name, Object child);
  Object& Add(std::string_view name, Array child);

  // The object on one line, without a line feed.
  std::string Dump() const;

 private:
  friend class Array;
  Object& Signed(std::string_view name, std::int64_t value);
  Object& Unsigned(std::string_view name, std::uint64_t value);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class Array {
 public:
  Array();
  ~Array();
  Array(Array&&) noexcept;
  Array& operator=(Array&&) noexcept;

  Array& Text(std::string_view text);
  template <std::integral T>
  Array& Number(T value) {
    if constexpr (std::is_signed_v<T>)
      return Signed(value);
    else
      return Unsigned(value);
  }
  Array& Add(Object child);

  std::string Dump() const;

 private:
  friend class Object;
  Array& Signed(std::int64_t value);
  Array& Unsigned(std::uint64_t value);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zelmarind::json
