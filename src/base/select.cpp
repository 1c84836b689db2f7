/*
 * Picks a ready branch by asking each in turn, and sleeps on the shared doorbell between passes.
 * An Alarm turns a timer expiry into a fired flag and a ring; the flag stays up until take() or
 * disarm() lowers it. An Interval arms its Alarm again each time a tick is taken, so an untaken
 * tick holds back the next.
 */
#include "base/select.hpp"

#include <atomic>

namespace zelko {

Select::Select() : rng_(std::random_device{}()) {}
Select::Select(std::uint64_t seed) : rng_(seed) {}

std::size_t Select::poll(std::span<const std::function<bool()>> branches) {
  const std::size_t n = branches.size();
  // Avoids a modulo by zero; 0 is also branches.size() here, so it still reads as none ready.
  if (n == 0) return 0;
  const std::size_t start = static_cast<std::size_t>(rng_() % n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t k = (start + i) % n;
    if (branches[k]()) return k;
  }
  return n;
}

boost::asio::awaitable<std::size_t> Select::ready(std::span<const std::function<bool()>> branches) {
  for (;;) {
    const std::size_t k = poll(branches);
    if (k < branches.size()) co_return k;
    // A ring only says that a branch may be ready, so each wake-up leads to a full new pass.
    co_await bell_->wait();
  }
}

// Co-owned by the timer's handler, which may still run after the Alarm is gone.
struct Alarm::Shared {
  std::atomic<bool> fired{false};
  std::atomic<std::uint64_t> generation{0};
  DoorbellPtr bell;
};

Alarm::Alarm(boost::asio::any_io_executor ex, DoorbellPtr bell)
    : timer_(std::move(ex)), shared_(std::make_shared<Shared>()) {
  shared_->bell = std::move(bell);
}

Alarm::~Alarm() { disarm(); }

void Alarm::arm(SteadyClock::time_point when) {
  disarm();
  armed_ = true;
  const auto gen = shared_->generation.load();
  timer_.expires_at(when);
  timer_.async_wait([shared = shared_, gen](const boost::system::error_code& ec) {
    // Cancelling cannot recall a handler already queued with success; the generation raised by
    // disarm() makes it stale, so an old deadline cannot fire a newer arming.
    if (ec || shared->generation.load() != gen) return;
    shared->fired.store(true);
    shared->bell->notify();
  });
}

void Alarm::disarm() {
  shared_->generation.fetch_add(1);
  shared_->fired.store(false);
  if (armed_) timer_.cancel();
  armed_ = false;
}

bool Alarm::ready() const { return shared_->fired.load(); }

bool Alarm::take() {
  if (!shared_->fired.load()) return false;
  shared_->fired.store(false);
  armed_ = false;
  return true;
}

Interval::Interval(boost::asio::any_io_executor ex, DoorbellPtr bell, SteadyClock::duration period)
    : alarm_(std::move(ex), std::move(bell)), period_(period), due_(SteadyClock::now()) {
  alarm_.arm(due_);
}

Interval::Interval(boost::asio::any_io_executor ex, DoorbellPtr bell, SteadyClock::duration period,
                   SteadyClock::time_point first_due)
    : alarm_(std::move(ex), std::move(bell)), period_(period), due_(first_due) {
  alarm_.arm(due_);
}

bool Interval::take() {
  if (!alarm_.take()) return false;
  // With a 20 ms period and a tick due at 100 ms: taken at 103, the next is due at 120; taken at
  // 110, at 130.
  const auto now = SteadyClock::now();
  // On time: keep the grid. Late: one period after the late tick.
  due_ = (now > due_ + std::chrono::milliseconds(5)) ? deadline_after(now, period_)
                                                     : deadline_after(due_, period_);
  alarm_.arm(due_);
  return true;
}

}  // namespace zelko
