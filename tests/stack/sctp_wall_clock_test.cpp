// The SCTP library reads the wall clock on its own when a retransmission timer
// fires: it resends only chunks that were sent at least one timeout ago by that
// clock. Tests drive time by hand, so while they do, the wall clock that the
// process sees follows the test clock. Everyone else gets the real time.
#include <gtest/gtest.h>
#include <sys/time.h>

#include <atomic>
#include <ctime>

#include "sctp_test_link.hpp"

namespace zelko::stack::testing {

namespace {

std::atomic<bool> g_sctp_follow_test_clock{false};

struct WallBase {
  std::chrono::system_clock::time_point wall = std::chrono::system_clock::now();
  wire::Instant test = test_clock();
};

}  // namespace

void follow_test_clock(bool on) { g_sctp_follow_test_clock.store(on); }

}  // namespace zelko::stack::testing

extern "C" int gettimeofday(struct timeval* tv, void* /*tz*/) {
  using namespace std::chrono;
  if (zelko::stack::testing::g_sctp_follow_test_clock.load()) {
    static const zelko::stack::testing::WallBase base;
    const auto wall =
        base.wall + duration_cast<system_clock::duration>(zelko::stack::testing::test_clock() - base.test);
    const auto us = duration_cast<microseconds>(wall.time_since_epoch()).count();
    tv->tv_sec = static_cast<time_t>(us / 1000000);
    tv->tv_usec = static_cast<suseconds_t>(us % 1000000);
    return 0;
  }
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tv->tv_sec = ts.tv_sec;
  tv->tv_usec = static_cast<suseconds_t>(ts.tv_nsec / 1000);
  return 0;
}

namespace {

TEST(SctpWallClock, FollowsTheTestClockOnlyWhileAsked) {
  using zelko::stack::testing::follow_test_clock;
  using zelko::stack::testing::test_clock;
  timeval before{}, after{};
  follow_test_clock(true);
  gettimeofday(&before, nullptr);
  test_clock() += std::chrono::seconds(5);
  gettimeofday(&after, nullptr);
  follow_test_clock(false);
  EXPECT_NEAR(static_cast<double>(after.tv_sec - before.tv_sec) + (after.tv_usec - before.tv_usec) / 1e6, 5.0,
              1e-3);
  timeval real{};
  gettimeofday(&real, nullptr);
  EXPECT_NEAR(static_cast<double>(real.tv_sec), static_cast<double>(std::time(nullptr)), 2.0);
}

}  // namespace
