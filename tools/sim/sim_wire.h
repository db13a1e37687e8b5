// Wire: the shared half-duplex line between the adapter (or the tool's end) and the controller.
//
// The line carries one character at a time in either direction, each for the line time of a
// character (SimConfig::byte_time; zero when the line is not paced). Every character of the
// tool's comes back to the tool as echo, and the controller's answers take the slots after
// whatever is on the line already. The wire keeps the characters in flight, each with the time
// it has left the wire, and gives them out in line order across both directions.
//
// It owns no descriptor and no clock: the caller passes the time in. Single-threaded.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>

#include "tools/sim/sim_controller.h"

namespace zelmarind::sim {

// A character in flight, and when it gets where it is going.
struct Timed {
  Time at;
  std::uint8_t byte = 0;
  bool damaged = false;  // it reaches the adapter with a parity error
};

class Wire {
 public:
  Wire(std::chrono::nanoseconds byte_time, Time begun) : byte_time_(byte_time), free_(begun) {}

  // A byte of the tool's goes on the line, not before `at`.
  void FromTool(std::uint8_t byte, Time at) { from_tool_.push_back({Carry(at), byte, false}); }
  // The controller's answer goes on the line, not before its time; its damaged byte (if any)
  // arrives with one bit turned over and marked as a parity error.
  void FromController(const Outgoing& out);

  // A character that has left the wire by `now`, oldest first across both directions (the
  // tool's first when two left at once); nullopt when none has.
  struct Passed {
    Timed character;
    bool from_tool = false;
  };
  std::optional<Passed> TakePassed(Time now);

  // When the line is free again.
  Time FreeAt() const { return free_; }
  // True when nothing of the tool's is in flight and the line is free at `now`.
  bool ToolDone(Time now) const { return from_tool_.empty() && now >= free_; }
  bool Empty() const { return from_tool_.empty() && to_tool_.empty(); }
  // When the next character leaves the wire, if any is in flight.
  std::optional<Time> NextDeadline() const;

 private:
  // The line takes a character not before `at`, after those already on it; returns when it
  // has left.
  Time Carry(Time at);

  std::chrono::nanoseconds byte_time_;
  Time free_;                              // the line is busy until then
  std::deque<Timed> from_tool_, to_tool_;  // characters in flight, in line order
};

}  // namespace zelmarind::sim
