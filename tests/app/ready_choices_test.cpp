/*
 * Checks which voice channel is picked from a channel list, with or without a wanted name, and how
 * a repeated message gets its number.
 */
#include "app/ready_choices.hpp"

#include <gtest/gtest.h>

namespace zc = zelko::zelko_call;
using zelko::protocol::Channel;
using zelko::protocol::ChannelId;
using zelko::protocol::ChannelKind;

TEST(PickVoiceChannel, KindAndAsciiCase) {
  const std::vector<Channel> channels{{ChannelId(1), "Lobby", ChannelKind::Text, 0},
                                      {ChannelId(2), "general", ChannelKind::Voice, 1},
                                      {ChannelId(3), "LOBBY", ChannelKind::Voice, 2},
                                      {ChannelId(4), "\xC3\x89T\xC3\x89", ChannelKind::Voice, 3}};
  EXPECT_EQ(zc::pick_voice_channel(channels, std::nullopt)->id, ChannelId(2));
  // The text channel spelled exactly "Lobby" is passed over: kind counts as well as name, so the
  // voice channel "LOBBY" wins.
  EXPECT_EQ(zc::pick_voice_channel(channels, std::string("Lobby"))->id, ChannelId(3));
  EXPECT_EQ(zc::pick_voice_channel(channels, std::string("\xC3\x89t\xC3\x89"))->id, ChannelId(4));
  // The bytes 0xA9 and 0x89 lie outside ASCII, so they have to match exactly.
  EXPECT_EQ(zc::pick_voice_channel(channels, std::string("\xC3\xA9t\xC3\xA9")), nullptr)
      << "only A to Z fold";
  EXPECT_EQ(zc::pick_voice_channel(channels, std::string("Lobb")), nullptr);
  EXPECT_EQ(zc::first_text_channel(channels)->id, ChannelId(1));
  EXPECT_EQ(zc::pick_voice_channel({channels[0]}, std::nullopt), nullptr);
}

TEST(SayContent, RepeatNumbersOnlyFromTwo) {
  EXPECT_EQ(zc::say_content("hi", 0, 1), "hi");
  EXPECT_EQ(zc::say_content("hi", 1, 1), "hi");
  // With a repeat of 3 even the first message is numbered; a repeat of 0 or 1 leaves the text
  // bare.
  EXPECT_EQ(zc::say_content("hi", 3, 1), "hi #1");
  EXPECT_EQ(zc::say_content("hi", 3, 3), "hi #3");
}
