#include "tools/sim/sim_line.h"

#include <algorithm>
#include <utility>

namespace zelmarind::sim {

SimLine::SimLine(const SimConfig& config, std::unique_ptr<Adapter> adapter, Time begun)
    : controller_(config),
      wire_(config.byte_time, begun),
      adapter_(std::move(adapter)),
      started_(!adapter_->WaitsForHost()),
      last_heard_(begun) {
  if (started_)
    controller_.Start(begun);
}

void SimLine::FromHost(std::span<const std::uint8_t> bytes, Time read_at) {
  if (bytes.empty())
    return;
  const Time arrived = adapter_->TakenAt(read_at);
  const Time starts = adapter_->WireStart(arrived);
  for (const std::uint8_t byte : bytes)
    wire_.FromTool(byte, starts);
  adapter_->Took(bytes.size(), wire_.FreeAt());
  last_heard_ = arrived;
}

Bytes SimLine::PassDue(Time now, Time& heard_at) {
  Bytes heard;
  while (const auto passed = wire_.TakePassed(now)) {
    Timed c = passed->character;
    if (passed->from_tool) {
      c.byte = adapter_->AsSent(c.byte, c.at);
      heard.push_back(c.byte);
      heard_at = c.at;
    }
    adapter_->Received(c);
  }
  return heard;
}

SimLine::Step SimLine::Advance(Time now) {
  Step step;
  if (!started_ && adapter_->HostReady()) {
    started_ = true;
    controller_.Start(now);
    last_heard_ = now;  // the idle time counts from the tool's opening, however slow its start
  }
  Time heard_at = now;
  const Bytes heard = PassDue(now, heard_at);
  if (!heard.empty()) {
    // Behind a modelled adapter the controller hears a frame when its last byte left the
    // wire, not when the caller came round to it: a late wake-up is the caller's delay, and
    // the controller's answer must not carry it on into the tool's next frame.
    controller_.OnToolBytes(heard, adapter_->HearsAtTheWire() ? heard_at : now);
    step.heard = true;
  }
  controller_.OnTime(now);
  for (const Outgoing& out : controller_.TakeOutgoing())
    wire_.FromController(out);
  // The answers that are due already; nothing of the tool's is left due by now.
  PassDue(now, heard_at);
  adapter_->HandOver(now, wire_.ToolDone(now));
  step.write_ended = controller_.TakeWriteEnded();
  return step;
}

std::optional<Time> SimLine::NextDeadline(Time now) const {
  std::optional<Time> wake = controller_.NextDeadline();
  const auto earlier = [&](std::optional<Time> t) {
    if (t)
      wake = wake ? std::min(*wake, *t) : *t;
  };
  earlier(wire_.NextDeadline());
  if (!started_)
    earlier(now + std::chrono::milliseconds(1));  // the shim has no way to wake us
  earlier(adapter_->NextDeadline());
  return wake;
}

bool SimLine::Finished() const {
  return controller_.Done() && wire_.Empty() && adapter_->DueToHost().empty() &&
         !adapter_->Holding();
}

}  // namespace zelmarind::sim
