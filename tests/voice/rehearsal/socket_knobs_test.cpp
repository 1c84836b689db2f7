// The rehearsal knobs of the peer sockets.
#include "voice/rehearsal/socket_knobs.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace zelko::voice::sockets {
namespace {

using namespace std::chrono_literals;

TEST(SocketKnobsTest, RandomLossRateAndDraws) {
  SocketKnobs knobs;
  struct Case {
    float percent;
    std::uint32_t ppm;
  };
  // The rate is kept in parts per million, so one percent is 10,000 and 0.5 gives 5000. Values
  // below 0 or above 100 end at the nearer limit, and NaN counts as no loss.
  for (const Case c :
       {Case{-5, 0}, Case{0.5f, 5000}, Case{50, 500000}, Case{250, 1000000}, Case{std::nanf(""), 0}}) {
    knobs.set_random_loss(c.percent);
    EXPECT_EQ(knobs.random_loss_ppm(), c.ppm) << c.percent;
  }
  knobs.set_random_loss(100);
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(knobs.random_loss_discards());
  knobs.set_random_loss(0);
  for (int i = 0; i < 1000; ++i) ASSERT_FALSE(knobs.random_loss_discards());
  knobs.set_random_loss(30);
  int discarded = 0;
  for (int i = 0; i < 100000; ++i) discarded += knobs.random_loss_discards();
  // For independent draws the standard deviation of this share is about 0.0015, so a margin of
  // 0.01 almost never fails by chance.
  EXPECT_NEAR(discarded / 100000.0, 0.30, 0.01);
  knobs.set_random_loss(0);
}

TEST(SocketKnobsTest, KillingReachesOnlySocketsThatExist) {
  SocketKnobs knobs;
  const std::uint64_t a = knobs.next_socket_id();
  const std::uint64_t b = knobs.next_socket_id();
  EXPECT_EQ(b, a + 1);
  EXPECT_FALSE(knobs.socket_dead(a));
  knobs.kill_existing_sockets();
  // Drawn after the kill on purpose: an id drawn before it would be dead like a and b.
  const std::uint64_t later = knobs.next_socket_id();
  EXPECT_TRUE(knobs.socket_dead(a));
  EXPECT_TRUE(knobs.socket_dead(b));
  EXPECT_FALSE(knobs.socket_dead(later));
}

TEST(SocketKnobsTest, DropWindowStartsNowAndNeedsALength) {
  SocketKnobs knobs;
  knobs.drop_everything_for(0ms);
  EXPECT_FALSE(knobs.drop_window_active());
  knobs.drop_everything_for(-5s);
  EXPECT_FALSE(knobs.drop_window_active());
  // An hour, so that the window is still open at the next line even on a slow machine.
  knobs.drop_everything_for(1h);
  EXPECT_TRUE(knobs.drop_window_active());
  knobs.drop_everything_for(0ms);  // a later window replaces the earlier one
  EXPECT_FALSE(knobs.drop_window_active());
}

TEST(SocketKnobsTest, DirectFailsPassesOnlyTheListedAddresses) {
  SocketKnobs knobs;
  const auto turn = *wire::SocketAddr::parse("198.51.100.7:3478");
  // host shares the IP of turn and srflx shares its port, so comparing just one half of the
  // address would let one of them pass.
  const auto host = *wire::SocketAddr::parse("198.51.100.7:50000");
  const auto srflx = *wire::SocketAddr::parse("203.0.113.9:3478");
  EXPECT_FALSE(knobs.direct_fails_blocks(host));  // not set: everything passes
  knobs.set_direct_fails({turn});
  // Had the empty list replaced the first, turn would be blocked; had it switched the knob off,
  // host would pass.
  knobs.set_direct_fails({});  // ignored: set once
  EXPECT_FALSE(knobs.direct_fails_blocks(turn));
  auto turn_v6_scope = turn;
  turn_v6_scope.flowinfo = 9;  // only IP and port count
  EXPECT_FALSE(knobs.direct_fails_blocks(turn_v6_scope));
  EXPECT_TRUE(knobs.direct_fails_blocks(host));
  EXPECT_TRUE(knobs.direct_fails_blocks(srflx));
}

}  // namespace
}  // namespace zelko::voice::sockets
