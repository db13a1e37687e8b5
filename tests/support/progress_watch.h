// What a test learns of a LinkDriver's write from its listener: the progress after the latest
// event, and a wait for the write to end, from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "link/write_session.h"

namespace zelmarind::testing {

class ProgressWatch {
 public:
  // From the driver's listener, after whatever else the listener does for the event.
  void OnEvent(SessionEvent event, const LinkProgress& progress) {
    LinkProgress published = progress;
    bool ended = false;
    {
      std::lock_guard lock(mutex_);
      // The controls switch to idle just before the event that names the end; until that
      // event arrives the write still counts as running. Only an interruption has no event
      // of its own.
      const bool names_end = event == SessionEvent::Written || event == SessionEvent::NoAnswer ||
                             event == SessionEvent::VersionRefused ||
                             event == SessionEvent::Aborted ||
                             progress.outcome == WriteOutcome::Interrupted;
      if (progress_.outcome == WriteOutcome::Running && !names_end)
        published.outcome = WriteOutcome::Running;
      ended =
          progress_.outcome == WriteOutcome::Running && published.outcome != WriteOutcome::Running;
      progress_ = published;
    }
    if (ended)
      ended_.notify_all();
  }

  LinkProgress Progress() const {
    std::lock_guard lock(mutex_);
    return progress_;
  }

  // Waits up to `timeout` for the current write to end; true once it has (or when none runs).
  bool WaitUntilEnded(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return ended_.wait_for(lock, timeout,
                           [&] { return progress_.outcome != WriteOutcome::Running; });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable ended_;
  LinkProgress progress_;
};

}  // namespace zelmarind::testing
