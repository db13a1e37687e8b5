#include "CommPort/hand_over.h"

namespace zelmarind {

void HandOverQueue::SetWakeup(std::function<void()> wakeup) {
  std::lock_guard lock(mutex_);
  wakeup_ = std::move(wakeup);
}

bool HandOverQueue::Post(Job job) {
  Item item{std::move(job)};
  std::function<void()> wakeup;
  {
    std::lock_guard lock(mutex_);
    if (cancelled_)
      return false;
    waiting_.push_back(&item);
    wakeup = wakeup_;
  }
  changed_.notify_all();
  // Outside the lock: a wake-up that runs the job at once (or takes locks of its own) must
  // not find the queue held.
  if (wakeup)
    wakeup();
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return item.done; });
  return item.ran;
}

std::size_t HandOverQueue::RunWaiting() {
  std::size_t count = 0;
  for (;;) {
    Item* item = nullptr;
    {
      std::lock_guard lock(mutex_);
      if (waiting_.empty() || cancelled_)
        return count;
      item = waiting_.front();
      waiting_.pop_front();
    }
    // Releases the poster however the job ends.
    struct Release {
      HandOverQueue& queue;
      Item& item;
      ~Release() {
        {
          std::lock_guard lock(queue.mutex_);
          item.done = true;
        }
        queue.changed_.notify_all();
      }
    } release{*this, *item};
    ++count;
    item->ran = true;
    item->job();
  }
}

bool HandOverQueue::WaitAndRun(std::chrono::milliseconds timeout) {
  {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return !waiting_.empty() || cancelled_; });
  }
  return RunWaiting() > 0;
}

void HandOverQueue::Cancel() {
  {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    for (Item* item : waiting_)
      item->done = true;
    waiting_.clear();
  }
  changed_.notify_all();
}

}  // namespace zelmarind
