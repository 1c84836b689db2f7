#include <gtest/gtest.h>

#include "webrtc/peer_connection/driver/parked_sockets.hpp"

namespace zelko::webrtc::peer_connection {
namespace {

using namespace std::chrono_literals;

const wire::Instant kParkT0 = wire::Instant{} + 1000s;
const auto kParkedLocal = *wire::SocketAddr::parse("203.0.113.12:40000");
const auto kParkedOther = *wire::SocketAddr::parse("203.0.113.12:40001");

// While the network stays away: one try a second after the last, and no sooner
// however many datagrams wait; a failed try parks nothing anew.
TEST(DriverParkedSockets, AParkedSocketIsTriedAgainASecondAfterItsLastTry) {
  ParkedSockets parked;
  EXPECT_TRUE(parked.park(kParkedLocal, kParkT0));
  EXPECT_FALSE(parked.park(kParkedLocal, kParkT0 + 1ms)) << "parked once";
  EXPECT_FALSE(parked.try_due(kParkedLocal, kParkT0 + 999ms));
  EXPECT_TRUE(parked.try_due(kParkedLocal, kParkT0 + 1s));
  parked.tried(kParkedLocal, kParkT0 + 1500ms);
  EXPECT_FALSE(parked.park(kParkedLocal, kParkT0 + 1500ms)) << "the try failed too";
  EXPECT_FALSE(parked.try_due(kParkedLocal, kParkT0 + 2499ms));
  EXPECT_TRUE(parked.try_due(kParkedLocal, kParkT0 + 2500ms));
  EXPECT_FALSE(parked.try_due(kParkedOther, kParkT0 + 10s)) << "a socket never parked has nothing to try";
}

// Something arriving on a parked socket brings the next try forward, but to no
// sooner than 100 ms after the last: a friend's voice arrives every 10 ms.
TEST(DriverParkedSockets, AnArrivalBringsTheNextTryForwardButNotIntoAStorm) {
  ParkedSockets parked;
  ASSERT_TRUE(parked.park(kParkedLocal, kParkT0));
  parked.arrived(kParkedLocal);
  EXPECT_FALSE(parked.try_due(kParkedLocal, kParkT0 + 99ms));
  EXPECT_TRUE(parked.try_due(kParkedLocal, kParkT0 + 100ms));
  parked.tried(kParkedLocal, kParkT0 + 150ms);
  for (int i = 0; i < 10; ++i) parked.arrived(kParkedLocal);
  EXPECT_FALSE(parked.try_due(kParkedLocal, kParkT0 + 249ms));
  EXPECT_TRUE(parked.try_due(kParkedLocal, kParkT0 + 250ms));
  parked.arrived(kParkedOther);
  EXPECT_FALSE(parked.contains(kParkedOther)) << "an arrival parks nothing";
}

TEST(DriverParkedSockets, ASendThatLeavesEndsTheParkingAndTellsWhatNeverLeft) {
  ParkedSockets parked;
  EXPECT_EQ(parked.sent(kParkedLocal, kParkT0), std::nullopt) << "nothing to tell of a socket never parked";
  ASSERT_TRUE(parked.park(kParkedLocal, kParkT0, 3));  // a run of three failed in one send
  parked.dropped(kParkedLocal, 40);
  parked.tried(kParkedLocal, kParkT0 + 1s);
  (void)parked.park(kParkedLocal, kParkT0 + 1s);
  parked.dropped(kParkedOther, 5);  // not parked: not counted anywhere
  const auto back = parked.sent(kParkedLocal, kParkT0 + 3200ms);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->parked_for, 3200ms);
  EXPECT_EQ(back->dropped, 44u);
  EXPECT_FALSE(parked.contains(kParkedLocal));
  EXPECT_TRUE(parked.empty());
  EXPECT_TRUE(parked.park(kParkedLocal, kParkT0 + 4s)) << "a new failure parks it anew";
}

}  // namespace
}  // namespace zelko::webrtc::peer_connection
