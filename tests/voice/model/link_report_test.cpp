// The link-down report: why a link fell, and what it says when the link comes back.
#include <gtest/gtest.h>

#include "voice/model/report.hpp"

namespace zelko::voice::model {
namespace {

using namespace std::chrono_literals;
using engine::LinkState;

// Builds a sample with the packet counts first, since most cases need only those; StatsSample
// itself starts with the round trip time. Without further arguments the sample has no round trip
// time, is direct and has a 60 ms buffer.
StatsSample S(std::uint64_t received, std::uint64_t concealed,
              std::optional<std::uint32_t> rtt = std::nullopt, bool relayed = false,
              std::uint32_t buffer_ms = 60) {
  return StatsSample{rtt, received, concealed, buffer_ms, relayed};
}

// Samples, the state of our upload and the code the classifier must return. Code 6 is the result
// when none of the patterns fits, including when there are no samples.
struct CauseCase {
  const char* name;
  std::vector<StatsSample> samples;  // oldest first
  bool upload_full;
  std::uint8_t code;
};

class Classify : public ::testing::TestWithParam<CauseCase> {};

TEST_P(Classify, GivesTheCause) {
  EXPECT_EQ(report::classify_link_down(GetParam().samples, GetParam().upload_full).code(), GetParam().code);
}

// Two silent samples at the end mean quiet, or a lost relay if an earlier sample was relayed; one
// is not enough. A round trip time must at least double and also reach 150: 74 to 149 doubles but
// stays below. A zero start is taken as 1, so it can be doubled too. Concealed packets are weighed
// over the samples together: 20 of 150 (13 %) is lossy, 9 of 150 (6 %) is not. In the last case
// the silent samples are older than the newest five and have no effect.
INSTANTIATE_TEST_SUITE_P(
    Causes, Classify,
    ::testing::Values(CauseCase{"no_samples", {}, false, 6},
                      CauseCase{"quiet", {S(50, 0), S(0, 0), S(0, 0)}, false, 3},
                      CauseCase{"relay_lost", {S(50, 0, {}, true), S(0, 0), S(0, 0)}, false, 2},
                      CauseCase{"one_silent_sample_is_not_quiet", {S(0, 0)}, false, 6},
                      CauseCase{"rtt_doubled", {S(50, 0, 75), S(50, 0, 150)}, false, 0},
                      CauseCase{"rtt_doubled_upload_full", {S(50, 0, 75), S(50, 0, 150)}, true, 1},
                      CauseCase{"rtt_149_is_not_congestion", {S(50, 0, 74), S(50, 0, 149)}, false, 6},
                      CauseCase{"rtt_zero_counts_as_one", {S(50, 0, 0), S(50, 0, 300)}, false, 0},
                      CauseCase{"lossy", {S(40, 10), S(45, 5), S(45, 5)}, false, 5},
                      CauseCase{"little_loss", {S(50, 0), S(46, 4), S(45, 5)}, false, 6},
                      CauseCase{"only_newest_five_count",
                                {S(0, 0), S(0, 0), S(9, 0), S(9, 0), S(9, 0), S(9, 0), S(9, 0)},
                                false,
                                6}),
    [](const auto& info) { return std::string(info.param.name); });

class LinkDown : public ::testing::Test {
 protected:
  FriendLink link = FriendLink::fresh(false, Instant{} + 1000s);
  Instant now = Instant{} + 1000s;

  // Feeds one state change at the current time. The link carries what is remembered between calls,
  // such as a fall still waiting for its return, so the order of the calls in a test matters.
  std::vector<LinkReportEntry> to(LinkState state) {
    return report::link_down_report(link, state, now, false);
  }
};

TEST_F(LinkDown, ALongOutageGivesLostBackAndAFullReport) {
  EXPECT_TRUE(to(LinkState::Connected).empty());
  // 52 of the 150 packets were concealed, which makes the cause lossy. The newest sample is
  // silent, but a single one does not make it quiet. The last counters below are the sums of this
  // history, 98 received and 52 concealed.
  link.history = {S(50, 0, 20), S(48, 2), S(0, 50, 25, false, 80)};
  link.down.route = "host\u2192srflx 10.0.0.2:5000 25 ms";
  link.last_counters = std::pair<std::uint64_t, std::uint64_t>(98, 52);

  auto lost = to(LinkState::Disconnected);
  ASSERT_EQ(lost.size(), 1u);
  const auto& l = std::get<LinkLost>(lost[0]);
  EXPECT_EQ(l.detail, "last seconds received/concealed/rtt: 50/0/20 48/2/- 0/50/25");
  EXPECT_EQ(l.cause, LinkCause::lossy());
  now += 500ms;
  EXPECT_TRUE(to(LinkState::Failed).empty()) << "a second fall before the return says nothing";

  // The fall was 0.5 s ago, so the rebuild is set to begin 1 s after it. The link returns at 4.5
  // s, which leaves 3.5 s for the rebuild.
  link.down.rebuild = engine::RebuildHow::NewConnection;
  link.down.rebuilt_at = now + 500ms;
  now += 4s;
  const auto back = to(LinkState::Connected);
  ASSERT_EQ(back.size(), 2u);
  const auto& b = std::get<LinkBack>(back[0]);
  EXPECT_FLOAT_EQ(b.down_s, 4.5f);
  ASSERT_TRUE(b.rebuilt);
  EXPECT_EQ(b.rebuilt->how, engine::RebuildHow::NewConnection);
  EXPECT_FLOAT_EQ(b.rebuilt->took_s, 3.5f);
  EXPECT_EQ(b.cause, LinkCause::lossy());
  // The table lists the samples oldest first, with -1 as the newest. A missing round trip time is
  // shown as "-", and "d" stands for a direct sample.
  EXPECT_EQ(std::get<LinkReport>(back[1]).text,
            "voice link down 4.5 s: the connection was losing packets (lossy), direct, route "
            "host\u2192srflx 10.0.0.2:5000 25 ms; back by new connection 3.5 s after it began\n"
            "t recv conc rtt buf relay\n"
            "-3 50 0 20 60 d\n"
            "-2 48 2 - 60 d\n"
            "-1 0 50 25 80 d");
  EXPECT_FALSE(link.down.pending);
  EXPECT_FALSE(link.last_counters) << "the next sample counts as a first one";
}

TEST_F(LinkDown, AShortOutageGivesBackOnly) {
  to(LinkState::Connected);
  link.history = {S(50, 0), S(0, 0), S(0, 0, {}, true)};
  to(LinkState::Disconnected);
  // The full report starts at an outage of exactly 3 s: 2.9 s gives only the return, 3 s below
  // gives both entries. The history is left as it was, so the second fall finds the same cause.
  now += 2900ms;
  auto back = to(LinkState::Connected);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_FALSE(std::get<LinkBack>(back[0]).rebuilt);
  EXPECT_EQ(std::get<LinkBack>(back[0]).cause, LinkCause::relay_lost());

  to(LinkState::Disconnected);
  now += 3s;
  back = to(LinkState::Connected);
  ASSERT_EQ(back.size(), 2u);
  EXPECT_TRUE(std::get<LinkReport>(back[1]).text.starts_with(
      "voice link down 3.0 s: relay path lost (relay_lost), relayed, route unknown\n"));
}

// The route names the friend's address as the friend gave it: it stays on the report's first line.
TEST_F(LinkDown, AForeignRouteTextCannotAddALineToTheReport) {
  to(LinkState::Connected);
  link.history = {S(50, 0), S(0, 0), S(0, 0)};
  // The text imitates the table's header and a row. Its line breaks must come out as a backslash
  // and an "n", or the report would seem to hold a second table.
  link.down.route = "host\u2192host peer.local\nt recv conc rtt buf relay\n-1 999 0 1 1 d";
  to(LinkState::Disconnected);
  now += 4s;
  const auto back = to(LinkState::Connected);
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(std::get<LinkReport>(back[1]).text,
            "voice link down 4.0 s: their side went quiet (quiet), direct, route host\u2192host "
            "peer.local\\nt recv conc rtt buf relay\\n-1 999 0 1 1 d\n"
            "t recv conc rtt buf relay\n"
            "-3 50 0 - 60 d\n"
            "-2 0 0 - 60 d\n"
            "-1 0 0 - 60 d");
}

TEST_F(LinkDown, OurSideMakesNoFullReport) {
  to(LinkState::Connected);
  link.history = {S(50, 0)};
  // The mark is compared with the time of the fall: 5 s before it still makes the fall ours, the 6
  // s further down no longer do. The 10 s outage would be long enough for a full report, so it is
  // the cause that holds it back.
  link.down.our_side_at = now - 5s;
  auto lost = to(LinkState::Disconnected);
  EXPECT_EQ(std::get<LinkLost>(lost[0]).cause, LinkCause::our_side()) << "a mark 5 s old still counts";
  now += 10s;
  EXPECT_EQ(to(LinkState::Connected).size(), 1u);
  link.down.our_side_at = now - 6s;
  EXPECT_NE(std::get<LinkLost>(to(LinkState::Disconnected)[0]).cause, LinkCause::our_side());
}

// Without an earlier Connected there is nothing to lose, so a first attempt that fails gives no
// entry.
TEST_F(LinkDown, ALinkThatWasNeverUpReportsNoFall) {
  EXPECT_TRUE(to(LinkState::Connecting).empty());
  EXPECT_TRUE(to(LinkState::Failed).empty());
}

TEST_F(LinkDown, ALongReportIsCutAt2000Characters) {
  to(LinkState::Connected);
  // 1900 letters and 200 arrows make the route alone 2100 characters long, so the cut falls among
  // the arrows. An arrow takes three bytes in UTF-8, which shows whether the limit counts
  // characters and keeps the last one whole.
  link.down.route = std::string(1900, 'x');
  for (int i = 0; i < 200; ++i) *link.down.route += "\u2192";
  link.history = {S(50, 0)};
  to(LinkState::Disconnected);
  now += 5s;
  const auto text = std::get<LinkReport>(to(LinkState::Connected)[1]).text;
  std::size_t chars = 0;
  // UTF-8 continuation bytes have 10 as their top two bits. Leaving them out counts each arrow
  // once.
  for (unsigned char c : text) chars += (c & 0xC0) != 0x80;
  EXPECT_EQ(chars, 2000u);
  EXPECT_TRUE(text.ends_with("\u2192"));
}

// The upload flag changes the sentence for congestion. Code 7 is absent from the classifier's
// cases above; a fall gets this cause through the mark left on the link.
TEST(LinkCauseTexts, CodesReasonsAndSentences) {
  EXPECT_EQ(LinkCause::congested(true).sentence(), "our upload was full");
  EXPECT_EQ(LinkCause::congested(false).sentence(), "the connection was overloaded");
  EXPECT_EQ(LinkCause::congested(true).reason(), "congested");
  EXPECT_EQ(LinkCause::our_side().reason(), "our_side");
  EXPECT_EQ(LinkCause::our_side().sentence(), "our connection dropped");
  EXPECT_EQ(LinkCause::our_side().code(), 7);
}

}  // namespace
}  // namespace zelko::voice::model
