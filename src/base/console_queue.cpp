/*
 * Producers add lines and bytes under one mutex, and the writer takes the whole batch at once. The
 * byte count falls only in written(), so lines taken but still being written go on filling the
 * queue.
 */
#include "base/console_queue.hpp"

#include <utility>

namespace zelko {

ConsoleQueue::ConsoleQueue(std::size_t capacity_bytes, Notice notice)
    : capacity_(capacity_bytes), notice_(std::move(notice)) {}

// With a capacity of 100 and 90 in use, 10 more fit and 11 do not.
bool ConsoleQueue::fits(std::size_t bytes) const { return bytes_ == 0 || bytes_ + bytes <= capacity_; }

void ConsoleQueue::tell_drops() {
  if (dropped_ == 0) return;
  // The count is zeroed as the notice is made, so a loss is told once.
  std::string notice = notice_(std::exchange(dropped_, 0));
  bytes_ += notice.size();
  lines_.push_back(std::move(notice));
}

void ConsoleQueue::admit(std::string line) {
  tell_drops();  // in the place of the lost lines, beyond the capacity: it is short
  bytes_ += line.size();
  lines_.push_back(std::move(line));
  ready_.notify_one();
}

bool ConsoleQueue::offer(std::string line) {
  MutexLock lock(mutex_);
  // Refusing while a put() waits keeps short lines from taking the room it needs.
  if (waiting_ != 0 || !fits(line.size())) {
    ++dropped_;
    return false;
  }
  admit(std::move(line));
  return true;
}

void ConsoleQueue::put(std::string line) {
  UniqueLock lock(mutex_);
  ++waiting_;
  while (!fits(line.size())) lock.wait(room_);
  --waiting_;
  admit(std::move(line));
}

std::deque<std::string> ConsoleQueue::take() {
  UniqueLock lock(mutex_);
  while (lines_.empty()) lock.wait(ready_);
  return std::exchange(lines_, {});
}

void ConsoleQueue::written(std::size_t bytes) {
  MutexLock lock(mutex_);
  bytes_ -= bytes;
  // Wakes all, since put() and drain() sleep here on different conditions.
  room_.notify_all();
}

void ConsoleQueue::drain() {
  UniqueLock lock(mutex_);
  if (dropped_ != 0) {
    tell_drops();
    ready_.notify_one();
  }
  while (bytes_ != 0) lock.wait(room_);
}

}  // namespace zelko
