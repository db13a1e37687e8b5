#include "tools/sim/sim_wire.h"

#include <algorithm>

#include "tools/adapter_model/adapter_state.h"

namespace zelmarind::sim {

Time Wire::Carry(Time at) {
  free_ = std::max(at, free_) + byte_time_;
  return free_;
}

void Wire::FromController(const Outgoing& out) {
  for (std::size_t i = 0; i < out.bytes.size(); ++i) {
    const bool damaged = out.damaged == i;
    to_tool_.push_back(
        {Carry(out.at), damaged ? model::Damage(out.bytes[i]) : out.bytes[i], damaged});
  }
}

std::optional<Wire::Passed> Wire::TakePassed(Time now) {
  const bool tool_due = !from_tool_.empty() && from_tool_.front().at <= now;
  const bool controller_due = !to_tool_.empty() && to_tool_.front().at <= now;
  if (!tool_due && !controller_due)
    return std::nullopt;
  // In line order across both directions: a late caller must not get all of the tool's due
  // bytes before the controller's that left the wire earlier.
  const bool tool_first =
      tool_due && (!controller_due || from_tool_.front().at <= to_tool_.front().at);
  std::deque<Timed>& queue = tool_first ? from_tool_ : to_tool_;
  const Passed passed{queue.front(), tool_first};
  queue.pop_front();
  return passed;
}

std::optional<Time> Wire::NextDeadline() const {
  std::optional<Time> next;
  if (!from_tool_.empty())
    next = from_tool_.front().at;
  if (!to_tool_.empty())
    next = next ? std::min(*next, to_tool_.front().at) : to_tool_.front().at;
  return next;
}

}  // namespace zelmarind::sim
