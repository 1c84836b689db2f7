/*
 * Checks which host names count as loopback, and what send_frame does with no queue, a free one
 * and a full one.
 */
#include "app/run.hpp"

#include <gtest/gtest.h>

TEST(Loopback, OnlyThisMachinesAddressesCount) {
  using zelko::zelko_call::is_loopback_host;
  for (const char* yes : {"localhost", "127.0.0.1", "127.9.8.7", "::1"})
    EXPECT_TRUE(is_loopback_host(yes)) << yes;
  for (const char* no : {"10.0.0.1", "example.org", "::2", "128.0.0.1", "localhost.example"})
    EXPECT_FALSE(is_loopback_host(no)) << no;
}

#include "app/session_task.hpp"

TEST(SendFrame, DropsWithoutASessionAndWhenTheQueueIsFull) {
  std::optional<zelko::net::ws::FrameSender> slot;
  zelko::zelko_call::send_frame(slot, zelko::protocol::ClientMsg::VoiceLeave{});  // warns, drops
  auto [tx, rx] = zelko::bounded_channel<zelko::protocol::ClientMsg>(1);
  slot = tx;
  zelko::zelko_call::send_frame(slot, zelko::protocol::ClientMsg::VoiceLeave{});
  zelko::zelko_call::send_frame(slot, zelko::protocol::ClientMsg::EchoHeard{});  // full: dropped
  EXPECT_EQ(rx.size(), 1u);
  // The frame kept is the older one: a full queue refuses the new frame and does not push out the
  // waiting one.
  auto [state, msg] = rx.try_recv();
  ASSERT_TRUE(msg);
  EXPECT_TRUE(std::holds_alternative<zelko::protocol::ClientMsg::VoiceLeave>(msg->value));
}
