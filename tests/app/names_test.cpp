#include "app/names.hpp"

#include <gtest/gtest.h>

namespace zc = zelko::zelko_call;
using zelko::protocol::User;
using zelko::protocol::UserId;
using zelko::voice::engine::LinkState;
using zelko::voice::model::FriendLink;

TEST(NameTable, UnknownIdsAndReplacement) {
  zc::NameTable names;
  EXPECT_EQ(zc::display_name(names, UserId(42)), "user#42");
  zc::remember_name(names, User{UserId(42), "ann"});
  EXPECT_EQ(zc::display_name(names, UserId(42)), "ann");
  zc::remember_name(names, User{UserId(42), "anne"});
  EXPECT_EQ(zc::name_of(names)(UserId(42)), "anne");
  EXPECT_EQ(zc::roster_names({UserId(7), UserId(42)}, names), (std::vector<std::string>{"user#7", "anne"}));
}

TEST(StatusPeers, AscendingIdsWithStateText) {
  zc::NameTable names;
  zc::remember_name(names, User{UserId(7), "bob"});
  EXPECT_TRUE(zc::status_peers(nullptr, names).empty());
  std::map<UserId, FriendLink> links;
  links[UserId(7)].state = LinkState::Connected;
  links[UserId(3)].state = LinkState::Connecting;
  EXPECT_EQ(zc::status_peers(&links, names),
            (std::vector<std::string>{"user#3=connecting", "bob=connected"}));
}
