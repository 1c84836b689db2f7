#include "app/names.hpp"

#include <fmt/format.h>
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

// A room of many is named up to kListedNames members, then counted.
TEST(NameLines, LongListsNameTheFirstAndCountTheRest) {
  const std::size_t listed = zc::kListedNames;
  zc::NameTable names;
  for (const std::size_t members : {std::size_t{0}, listed, listed + 1, std::size_t{50000}}) {
    SCOPED_TRACE(members);
    std::vector<UserId> ids;
    std::map<UserId, FriendLink> links;
    for (std::size_t i = 0; i < members; ++i) {
      ids.push_back(UserId(static_cast<std::int64_t>(1000 + i)));
      links[ids.back()].state = LinkState::Connecting;
    }
    const auto roster = zc::roster_names(ids, names);
    const auto status = zc::status_peers(&links, names);
    const std::size_t shown = std::min(members, listed);
    ASSERT_EQ(roster.size(), shown + (members > listed ? 1 : 0));
    ASSERT_EQ(status.size(), roster.size());
    if (members > listed) {
      EXPECT_EQ(roster.back(), fmt::format("and {} more", members - listed));
      EXPECT_EQ(status.back(), roster.back());
      EXPECT_EQ(roster[listed - 1], fmt::format("user#{}", 1000 + listed - 1));
      EXPECT_EQ(status[listed - 1], fmt::format("user#{}=connecting", 1000 + listed - 1));
    }
  }
}

// A server naming users without end: the table stops taking new names at its
// limit, and the names nobody needs go once it is more than half full.
TEST(NameTable, NamesPastTheLimitWaitForRoom) {
  zc::NameTable names;
  for (std::size_t i = 0; i < 3 * zc::kMaxNames; ++i)
    zc::remember_name(names, User{UserId(static_cast<std::int64_t>(i)), "someone"});
  EXPECT_EQ(names.size(), zc::kMaxNames);
  zc::remember_name(names, User{UserId(7), "ann"});
  EXPECT_EQ(zc::display_name(names, UserId(7)), "ann") << "a name already known is still replaced";
  zc::keep_names(names, [](UserId id) { return id == UserId(7); });
  EXPECT_EQ(names.size(), 1u);
  zc::remember_name(names, User{UserId(-5), "bob"});
  zc::keep_names(names, [](UserId) { return false; });
  EXPECT_EQ(names.size(), 2u) << "a table half full or less is left alone";
}

// What a server names is kept shortened, so the table and every line that
// prints its names stay small whatever length the server gives them.
TEST(NameTable, LongNamesAreKeptShortened) {
  zc::NameTable names;
  std::vector<UserId> ids;
  std::map<UserId, FriendLink> links;
  for (int i = 0; i < 40; ++i) {
    const UserId id(100 + i);
    ids.push_back(id);
    links[id].state = LinkState::Connected;
    zc::remember_name(names, User{id, fmt::format("member{:02}-", i) + std::string(1 << 20, 'x')});
  }
  const std::string kept = "member07-" + std::string(54, 'x') + "\xE2\x80\xA6";
  EXPECT_EQ(zc::display_name(names, UserId(107)), kept);
  EXPECT_EQ(zc::roster_names(ids, names)[7], kept);
  EXPECT_EQ(zc::status_peers(&links, names)[7], kept + "=connected");
  // A later, shorter name still replaces it.
  zc::remember_name(names, User{UserId(107), "ann"});
  EXPECT_EQ(zc::display_name(names, UserId(107)), "ann");
}
