// How a front end turns the write session's events into what the operator sees: the status
// text, the progress caption, the boxes and whether the window closes. One place for both
// front ends, so the window and the command-line writer cannot drift apart.
//
// Pure functions of their arguments; safe from any thread.
#pragma once

#include <optional>
#include <string>

#include "link/write_session.h"
#include "texts/language.h"

namespace zelmarind {

// The run mode of a start without a command-line tail. Lower modes are unattended: the
// window closes by itself once a write has ended or the controller never answered.
inline constexpr int kInteractiveMode = 4;

enum class BoxIcon { Information, Error, Warning };

struct BoxText {
  BoxIcon icon;
  const char* caption;
  const char* text;  // lines separated by "\n\r", as the controller's documentation prints them
};

// The status bar's new text after `event`, or none when the event leaves it alone.
std::optional<const char*> StatusTextFor(SessionEvent event, const LinkProgress& progress);
// The status texts are source texts: the front end shows them through Tr in its language.
// The progress caption's new text after `event` in `language`, or none when the event leaves
// it alone.
std::optional<std::string> CaptionFor(SessionEvent event, const LinkProgress& progress,
                                      Language language = Language::kRussian);
// The file caption after a load.
std::string NameCaption(const std::string& file_name);
// The box `event` shows, if any. `unattended`: a start with a command-line tail.
std::optional<BoxText> BoxFor(SessionEvent event, bool unattended);
// Whether the window closes after `event` (and after its box).
bool ClosesAfter(SessionEvent event, bool unattended);

}  // namespace zelmarind
