#pragma once
// A local track that keeps what is written to it, for the send path's tests.
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "voice/media/track_writer.hpp"

namespace zelko::voice::engine::testing {

class FakeTrack : public LocalTrack {
 public:
  explicit FakeTrack(bool fails = false, std::chrono::microseconds delay = {})
      : fails_(fails), delay_(delay) {}

  Result<void> write_rtp(wire::RtpPacket packet) override {
    if (delay_.count() > 0) std::this_thread::sleep_for(delay_);
    if (before_write) before_write();
    std::lock_guard lock(mutex_);
    ++attempts_;
    if (fails_) return fail("track is not binding yet");
    packets_.push_back(std::move(packet));
    return {};
  }
  // Runs before each write, on the writing thread (set before the thread starts).
  std::function<void()> before_write;

  std::vector<wire::RtpPacket> packets() const {
    std::lock_guard lock(mutex_);
    return packets_;
  }
  std::size_t attempts() const {
    std::lock_guard lock(mutex_);
    return attempts_;
  }

 private:
  bool fails_;
  std::chrono::microseconds delay_;
  mutable std::mutex mutex_;
  std::vector<wire::RtpPacket> packets_;
  std::size_t attempts_ = 0;
};

}  // namespace zelko::voice::engine::testing
