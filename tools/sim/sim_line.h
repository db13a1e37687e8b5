// SimLine: one line that zelmarind-sim serves, as a whole: the controller (SimController), the
// shared wire (Wire) and the adapter between the wire and the tool's end (Adapter), with the
// time passed in.
//
// The caller reads what the tool wrote and hands it in (FromHost), lets the line run up to the
// present (Advance), writes what is due to the tool (DueToHost) and sleeps until the next
// deadline or until the tool writes again. Everything between is decided here: when each of
// the tool's bytes leaves the wire, when the controller hears a frame and answers, when the
// echo and the answers reach the tool. It owns no descriptor and reads no clock.
// Single-threaded.
#pragma once

#include <memory>
#include <optional>
#include <span>

#include "tools/sim/sim_adapter.h"
#include "tools/sim/sim_controller.h"
#include "tools/sim/sim_wire.h"

namespace zelmarind::sim {

class SimLine {
 public:
  // The line is set up at `begun`; without an adapter to wait for, the controller starts then.
  SimLine(const SimConfig& config, std::unique_ptr<Adapter> adapter, Time begun);

  // The tool's bytes, which this process read from the line at `read_at`.
  void FromHost(std::span<const std::uint8_t> bytes, Time read_at);

  // What happened in one Advance.
  struct Step {
    bool heard = false;        // the controller heard bytes of the tool's
    bool write_ended = false;  // a write has ended (final frame or refusal)
  };
  // Lets everything due by `now` happen, in line order: the tool's bytes reach the controller
  // and come back as echo, the controller answers, the adapter hands over what is due.
  Step Advance(Time now);

  // Bytes due to the tool; the caller writes them and erases those that went.
  Bytes& DueToHost() { return adapter_->DueToHost(); }
  // When Advance next has something to do (given that it last ran at `now`), if ever.
  std::optional<Time> NextDeadline(Time now) const;
  // The controller is done and nothing is left in flight or due to the tool.
  bool Finished() const;
  // When the tool last wrote (or, behind an adapter, opened the port).
  Time LastHeard() const { return last_heard_; }
  const SimController& Controller() const { return controller_; }

 private:
  // Passes every character that has left the wire by `now` on to the adapter's receiver, and
  // returns the tool's among them, as the controller reads them; `heard_at` becomes the time
  // the last of those left.
  Bytes PassDue(Time now, Time& heard_at);

  SimController controller_;
  Wire wire_;
  std::unique_ptr<Adapter> adapter_;
  bool started_ = false;
  Time last_heard_;
};

}  // namespace zelmarind::sim
