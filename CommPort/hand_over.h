// HandOverQueue: runs a job of one thread (the poster) on another (the owner) and keeps the
// poster waiting until it has run there.
//
// Threads: Post from any thread but the owner's; RunWaiting, WaitAndRun and Cancel from the
// owner's thread only. SetWakeup from the owner's thread.
//
// The poster never relies on the wake-up to learn the outcome: it waits for the owner to
// mark its own job done, so a wake-up that is lost, doubled or reports success without
// running anything cannot release it early or hold it forever (Cancel releases it).
#pragma once

// Private to CommPort/ (and its tests): the rest of the tree uses the port through
// CommPort/com_port.h, CommPort/port_error.h and CommPort/line_settings.h.
#ifndef ZELMARIND_COMMPORT_INSIDE
#error "CommPort/hand_over.h is private to CommPort/"
#endif

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace zelmarind {

class HandOverQueue {
 public:
  using Job = std::function<void()>;

  // Called by Post, on the poster's thread, each time a job starts waiting. Must be cheap and
  // thread-safe (a queued call into the owner's event loop, a condition variable).
  void SetWakeup(std::function<void()> wakeup);

  // Poster: queues `job`, calls the wake-up and blocks until the owner has run it (true) or
  // the queue was cancelled (false, the job did not run and never will).
  bool Post(Job job);

  // Owner: runs every job waiting, oldest first; returns how many ran. A job that throws
  // still releases its poster; the exception reaches the caller and the jobs behind it stay
  // queued for the next call.
  std::size_t RunWaiting();
  // Owner: waits up to `timeout` for a job to arrive, then runs those waiting. True if any ran.
  bool WaitAndRun(std::chrono::milliseconds timeout);
  // Owner: releases every waiting poster without running its job; later Posts return false
  // at once. For shutdown: nothing runs after this.
  void Cancel();

 private:
  struct Item {
    Job job;
    bool done = false;
    bool ran = false;
  };

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Item*> waiting_;
  std::function<void()> wakeup_;
  bool cancelled_ = false;
};

}  // namespace zelmarind
