#pragma once
// Lines on their way to the console, in the order they came, bounded in bytes.
// The lock is held only to queue or take lines, never while one is written, so
// a thread that must not wait for the console (one that carries audio) offers
// its line and loses it when there is no room; the losses are counted, and the
// next line that gets in comes after one that tells how many were lost.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>

#include "base/thread_safety.hpp"

namespace zelko {

class ConsoleQueue {
 public:
  // The whole text of the line that tells `dropped` lost lines.
  using Notice = std::function<std::string(std::uint64_t dropped)>;

  ConsoleQueue(std::size_t capacity_bytes, Notice notice);

  // Never waits: false when the line did not fit, or a thread that waits for
  // room is ahead of it (the line is then lost and counted).
  bool offer(std::string line) EXCLUDES(mutex_);
  // Waits for room. A line larger than the whole queue goes in once it is empty.
  void put(std::string line) EXCLUDES(mutex_);

  // For the writer: waits for lines and takes every one there is. Their room
  // stays taken until written() gives it back.
  std::deque<std::string> take() EXCLUDES(mutex_);
  void written(std::size_t bytes) EXCLUDES(mutex_);

  // Waits until every line given so far has been written; losses that no line
  // told yet are told first.
  void drain() EXCLUDES(mutex_);

 private:
  bool fits(std::size_t bytes) const REQUIRES(mutex_);
  void admit(std::string line) REQUIRES(mutex_);
  void tell_drops() REQUIRES(mutex_);

  const std::size_t capacity_;
  const Notice notice_;
  Mutex mutex_;
  std::condition_variable ready_;  // lines to take
  std::condition_variable room_;   // room freed, or everything written
  std::deque<std::string> lines_ GUARDED_BY(mutex_);
  std::size_t bytes_ GUARDED_BY(mutex_) = 0;  // queued and taken but not yet written
  std::size_t waiting_ GUARDED_BY(mutex_) = 0;
  std::uint64_t dropped_ GUARDED_BY(mutex_) = 0;
};

}  // namespace zelko
