// A failure told to the operator. what() is its text in the source language (Russian, the
// default); source() is that text before its places "{0}", "{1}" ... were filled with args(),
// so that a front end can show it in the operator's language through the catalogue (see
// texts/error_texts.h). The parts of the system below the front ends stay free of the
// catalogue: they word a failure once, and the front end chooses the language.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace zelmarind {

class TextError : public std::runtime_error {
 public:
  explicit TextError(std::string source, std::vector<std::string> args = {})
      : std::runtime_error(Filled(source, args)),
        source_(std::move(source)),
        args_(std::move(args)) {}
  const std::string& source() const noexcept { return source_; }
  const std::vector<std::string>& args() const noexcept { return args_; }

  // `source` with its places "{0}" ... "{9}" filled from `args`, left to right, so that an
  // argument that looks like a place stays as it is.
  static std::string Filled(const std::string& source, const std::vector<std::string>& args) {
    std::string out;
    for (std::size_t at = 0; at < source.size();) {
      if (source[at] == '{' && at + 2 < source.size() && source[at + 2] == '}' &&
          source[at + 1] >= '0' && source[at + 1] <= '9' &&
          static_cast<std::size_t>(source[at + 1] - '0') < args.size()) {
        out += args[static_cast<std::size_t>(source[at + 1] - '0')];
        at += 3;
        continue;
      }
      out += source[at++];
    }
    return out;
  }

 private:
  std::string source_;
  std::vector<std::string> args_;
};

// A reason in the source language with its places apart from what fills them (a path, the
// system's reason, a number): what a part below the front ends returns instead of words of
// its own choosing, so that the front end can show it in the operator's language.
struct SourceText {
  std::string source;
  std::vector<std::string> args = {};
  bool empty() const noexcept { return source.empty(); }
  // In the source language.
  std::string Filled() const { return TextError::Filled(source, args); }
};

}  // namespace zelmarind
