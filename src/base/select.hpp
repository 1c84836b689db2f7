#pragma once
// A many-branch select without losers: each branch only says whether it is
// ready, the select picks one ready branch (starting each pass at a random
// branch) and the caller then takes the value from that branch alone. The
// branches that did not win keep whatever they hold. Every branch rings one
// shared doorbell when it may have become ready.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <random>
#include <span>

#include "base/deadline.hpp"
#include "base/doorbell.hpp"

namespace zelko {

class Select {
 public:
  Select();
  explicit Select(std::uint64_t seed);

  // The doorbell every branch rings.
  const DoorbellPtr& bell() const { return bell_; }

  // Waits until a branch is ready and returns its index. A pass tries the
  // branches in order from a random start and returns the first ready one.
  boost::asio::awaitable<std::size_t> ready(std::span<const std::function<bool()>> branches);

  // One pass without waiting: the index, or branches.size() when none is ready.
  std::size_t poll(std::span<const std::function<bool()>> branches);

 private:
  DoorbellPtr bell_ = std::make_shared<Doorbell>();
  std::mt19937_64 rng_;
};

// A one-shot timer branch: ready once its deadline has passed, until cleared
// or re-armed. The timer must be armed and dropped on the select's executor.
class Alarm {
 public:
  Alarm(boost::asio::any_io_executor ex, DoorbellPtr bell);
  ~Alarm();
  Alarm(const Alarm&) = delete;
  Alarm& operator=(const Alarm&) = delete;

  void arm(SteadyClock::time_point when);
  void arm_after(SteadyClock::duration d) { arm(deadline_after(SteadyClock::now(), d)); }
  void disarm();
  bool armed() const { return armed_; }
  bool ready() const;
  // Takes the firing: true when it had fired (and then it is disarmed).
  bool take();

 private:
  struct Shared;
  boost::asio::steady_timer timer_;
  std::shared_ptr<Shared> shared_;
  bool armed_ = false;
};

// A periodic branch. The first tick is due at once; a late tick puts the next
// one period after the moment it was taken, so missed ticks are not made up.
class Interval {
 public:
  Interval(boost::asio::any_io_executor ex, DoorbellPtr bell, SteadyClock::duration period);
  // The first tick at first_due instead of at once.
  Interval(boost::asio::any_io_executor ex, DoorbellPtr bell, SteadyClock::duration period,
           SteadyClock::time_point first_due);
  bool ready() const { return alarm_.ready(); }
  bool take();
  SteadyClock::duration period() const { return period_; }

 private:
  Alarm alarm_;
  SteadyClock::duration period_;
  SteadyClock::time_point due_;
};

}  // namespace zelko
