// What the voice model keeps when the server names more users than a call can
// hold: links within the bound, dials within their budget, and nothing left of
// the ids that came and went.
#include <gmock/gmock.h>

#include "base/log.hpp"
#include "model_fixture.hpp"

namespace zelko::voice::testing {
namespace {

using ::testing::HasSubstr;
using V = std::vector<std::string>;

std::size_t count_prefix(const V& actions, std::string_view prefix) {
  return static_cast<std::size_t>(
      std::count_if(actions.begin(), actions.end(), [&](const auto& a) { return a.starts_with(prefix); }));
}

std::size_t count_lines(const std::string& log, std::string_view text) {
  std::size_t n = 0;
  for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
  return n;
}

engine::PeerStats heard(std::int64_t user, std::uint64_t received) {
  engine::PeerStats s;
  s.user = U(user);
  s.received = received;
  s.delivered = received;
  return s;
}

constexpr std::string_view kLeftOut = "WARN more members in our voice room than we hold links with";

// A roster of 2,000 more: the link we hold stays, the first new members take the
// places left, the rest get neither a link nor a call nor an answer, and one line
// says how many were left out, again only when that count changes.
TEST_F(ModelTest, ARoomPastTheBoundLeavesTheRestOutAndSaysSoOnce) {
  const std::size_t bound = VoiceModel::kMaxLinks;
  enter({1, kMe});
  std::vector<std::int64_t> big{1};
  for (int i = 0; i < 1000; ++i) big.push_back(1000 + i);
  big.push_back(kMe);
  for (int i = 0; i < 1000; ++i) big.push_back(5000 + i);

  log::set_filter(log::Filter::info());
  ::testing::internal::CaptureStderr();
  const auto first = msg(roster(kChannel, big));
  advance(200ms);
  EXPECT_EQ(msg(roster(kChannel, big)), V{}) << "the same roster again changes nothing";
  EXPECT_EQ(msg(offer(5000)), V{}) << "a member left out calls us: not answered";
  EXPECT_EQ(msg(offer(1500)), V{}) << "nor one ahead of us";
  big.resize(big.size() - 10);
  advance(200ms);
  msg(roster(kChannel, big));
  const auto said_at_once = ::testing::internal::GetCapturedStderr();
  ::testing::internal::CaptureStderr();
  advance(1s);
  tick();
  advance(1s);
  tick();
  const auto said_later = ::testing::internal::GetCapturedStderr();

  ASSERT_NE(model.links(), nullptr);
  EXPECT_EQ(model.links()->size(), bound);
  EXPECT_TRUE(model.links()->contains(U(1))) << "the link we held stays";
  EXPECT_EQ(count_prefix(first, "Call "), bound - 1) << "only the members given a link are called";
  EXPECT_EQ(model.left_out().size(), 2000 - 10 - (bound - 1));
  EXPECT_EQ(count_lines(said_at_once, kLeftOut), 1u) << said_at_once;
  EXPECT_THAT(said_at_once, HasSubstr(fmt::format("left_out={} links={}", 2000 - (bound - 1), bound)));
  EXPECT_EQ(count_lines(said_later, kLeftOut), 1u) << "the new count a second later:\n" << said_later;
  EXPECT_THAT(said_later, HasSubstr(fmt::format("left_out={}", 2000 - 10 - (bound - 1))));

  // A member linked leaves: the first one left out takes its place.
  auto smaller = big;
  smaller.erase(std::find(smaller.begin(), smaller.end(), 1000));
  const auto next = std::find(big.begin(), big.end(), 1000 + bound - 1);
  ASSERT_NE(next, big.end());
  EXPECT_EQ(msg(roster(kChannel, smaller)), (V{"Close 1000", fmt::format("Call {}", *next)}));
  EXPECT_EQ(model.links()->size(), bound);
}

// 10,000 rosters, each naming one new id ahead of us for a moment, then the true
// roster again: a few of them are dialled and closed again, the rest never are,
// and of all of them the model keeps a few by name and counts the others.
TEST_F(ModelTest, IdsThatComeAndGoLeaveNothingBehind) {
  enter({1, kMe});
  link(1, LinkState::Connected);
  model.on_engine_event(heard(1, 500), now);
  const Instant start = now;
  std::size_t calls = 0;
  std::size_t closes = 0;
  std::size_t most_links = 0;
  constexpr int kPassing = 10000;
  for (int i = 0; i < kPassing; ++i) {
    const std::int64_t passing = 100000 + i;
    advance(10ms);
    auto in = msg(roster(kChannel, {passing, 1, kMe}));
    calls += count_prefix(in, "Call ");
    if (count_prefix(in, "Call ") != 0) {  // what its link brings before it goes
      link(passing, LinkState::Connecting);
      model.on_engine_event(heard(passing, 0), now);
      msg(ice(passing));
    }
    most_links = std::max(most_links, model.links()->size());
    const auto out = msg(roster(kChannel, {1, kMe}));
    closes += count_prefix(out, "Close ");
    if (i % 100 == 99) {
      const auto ticked = tick();
      calls += count_prefix(ticked, "Call ");
    }
  }
  const double seconds = std::chrono::duration<double>(now - start).count();
  EXPECT_LE(calls, VoiceModel::kDialBurst + VoiceModel::kDialsPerSecond * seconds + 1);
  EXPECT_GE(calls, VoiceModel::kDialBurst) << "new members ahead of us are called while the budget lasts";
  EXPECT_EQ(closes, calls) << "a Close for every call, and none for a member never dialled";
  EXPECT_EQ(most_links, 2u);
  EXPECT_EQ(model.roommates().size(), VoiceModel::kKeptUnheard + 1);
  EXPECT_TRUE(model.roommates().at(U(1)).in_room());
  EXPECT_EQ(model.unheard_parted(), kPassing - VoiceModel::kKeptUnheard);
  EXPECT_EQ(model.candidate_budgets(), 0u) << "no budget is kept for a link that went";
  EXPECT_LE(model.call().friends().size(), VoiceModel::kKeptUnheard + 1);

  model.leave(now);
  const auto report = model.take_last_report();
  ASSERT_TRUE(report);
  ASSERT_EQ(report->friends.size(), VoiceModel::kMaxLinks);
  EXPECT_EQ(report->friends.front().user, U(1)) << "the friend heard keeps its row";
  EXPECT_EQ(report->friends.front().received, 500u);
  EXPECT_EQ(report->friends.size() + report->unlisted,
            model.call().friends().size() + model.unheard_parted());
  EXPECT_EQ(report->unlisted_heard, 0u);
}

// Calls past the dial budget wait for the tick, which makes them as the budget
// refills; a member gone before its turn is neither called nor closed. Redials
// wait their turn the same way.
TEST_F(ModelTest, CallsPastTheBudgetWaitForTheTick) {
  const std::size_t bound = VoiceModel::kMaxLinks;
  ASSERT_EQ(VoiceModel::kDialBurst, bound) << "a full room is called at once";
  const auto per_second = static_cast<std::size_t>(VoiceModel::kDialsPerSecond);
  std::vector<std::int64_t> members;
  for (std::size_t i = 0; i < bound; ++i) members.push_back(static_cast<std::int64_t>(100 + i));
  members.push_back(kMe);
  EXPECT_EQ(count_prefix(enter(members), "Call "), bound);

  // per_second + 2 members go and as many new ones come, all ahead of us.
  for (std::size_t i = 0; i < per_second + 2; ++i) members[i] = static_cast<std::int64_t>(500 + i);
  const auto swapped = msg(roster(kChannel, members));
  EXPECT_EQ(count_prefix(swapped, "Close "), per_second + 2);
  EXPECT_EQ(count_prefix(swapped, "Call "), 0u) << "the budget is spent";
  advance(1s);
  EXPECT_EQ(count_prefix(tick(), "Call "), per_second);
  members[per_second + 1] = 900;  // its call still waits: it goes without a word to the engine
  const auto gone = msg(roster(kChannel, members));
  EXPECT_EQ(count_prefix(gone, "Close "), 0u) << fmt::format("{}", fmt::join(gone, ", "));
  EXPECT_EQ(count_prefix(gone, "Call "), 0u);
  advance(1s);
  EXPECT_EQ(tick(), (V{"Call 504", "Call 900"}));

  // Nobody answers: every link wants its redial, and they come as the budget allows.
  std::size_t redials = 0;
  const Instant from = now;
  for (int s = 0; s < 30; ++s) {
    advance(1s);
    const auto ticked = tick();
    EXPECT_LE(count_prefix(ticked, "Call "), bound);
    redials += count_prefix(ticked, "Call ");
  }
  const double seconds = std::chrono::duration<double>(now - from).count();
  EXPECT_GT(redials, 0u);
  EXPECT_LE(redials, static_cast<std::size_t>(VoiceModel::kDialsPerSecond * (seconds + 1)) + 2);
}

}  // namespace
}  // namespace zelko::voice::testing
