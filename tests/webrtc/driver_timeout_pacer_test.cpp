#include <gtest/gtest.h>

#include "webrtc/peer_connection/driver/timeout_pacer.hpp"

namespace zelko::webrtc::peer_connection {
namespace {

using namespace std::chrono_literals;

const wire::Instant kPacerT0 = wire::Instant{} + 1000s;

TEST(DriverTimeoutPacer, NothingScheduledSleepsADay) {
  TimeoutPacer pacer;
  EXPECT_EQ(pacer.decide(std::nullopt, kPacerT0), (TimeoutPacer::Decision{false, 86'400s}));
}

TEST(DriverTimeoutPacer, FutureDeadlineSleepsUntilIt) {
  TimeoutPacer pacer;
  EXPECT_EQ(pacer.decide(kPacerT0 + 30ms, kPacerT0), (TimeoutPacer::Decision{false, 30ms}));
}

TEST(DriverTimeoutPacer, DueDeadlineRunsAtMostOncePerMillisecond) {
  TimeoutPacer pacer;
  // Due: served at once.
  EXPECT_TRUE(pacer.decide(kPacerT0, kPacerT0).run_now);
  // Due again 300 us later: the loop sleeps for the rest of that millisecond.
  EXPECT_EQ(pacer.decide(kPacerT0, kPacerT0 + 300us), (TimeoutPacer::Decision{false, 700us}));
  // After that sleep the timer branch runs the timeouts; a later due deadline is served at once.
  EXPECT_TRUE(pacer.decide(kPacerT0, kPacerT0 + 1ms).run_now);
  // Due again more than a millisecond after the last immediate run: at once.
  EXPECT_TRUE(pacer.decide(kPacerT0, kPacerT0 + 2500us).run_now);
}

TEST(DriverTimeoutPacer, WaitingForAFutureDeadlineForgetsTheLastImmediateRun) {
  TimeoutPacer pacer;
  EXPECT_TRUE(pacer.decide(kPacerT0, kPacerT0).run_now);
  EXPECT_FALSE(pacer.decide(kPacerT0 + 10ms, kPacerT0 + 100us).run_now);
  EXPECT_TRUE(pacer.decide(kPacerT0 + 200us, kPacerT0 + 200us).run_now);
}

}  // namespace
}  // namespace zelko::webrtc::peer_connection
