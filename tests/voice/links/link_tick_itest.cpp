// The link half of the once-a-second tick on real connected links (loopback), with the
// friends' reception reports written into their loss records and the time handed in:
// redundancy and the encoder follow the loss, the upload economy turns on and off, held
// links fall only once the voice stops, and the relayed friends follow the route.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "links_fixture.hpp"
#include "voice/links/peer_stats.hpp"

namespace zelko::voice::engine {
namespace {

using namespace links_test;

// What a fake open pipeline was told about the encoder.
struct EncoderLog {
  std::vector<int> expected_loss;
  std::vector<std::uint32_t> bitrate;
};

AudioPath tick_audio_path(EncoderLog& log) {
  AudioPath path;
  path.tx_tracks = std::make_shared<TxTrackList>();
  path.add_peer = [](UserId, const std::shared_ptr<RxCounters>&) { return new_packet_ring().first; };
  path.set_expected_loss = [&log](std::uint8_t p) { log.expected_loss.push_back(p); };
  path.set_bitrate = [&log](std::uint32_t bps) { log.bitrate.push_back(bps); };
  return path;
}

// Four blocks at one loss rate, so the reading over the record's window is exactly that rate.
struct ReportWriter {
  std::uint32_t seq = 1000;
  std::int32_t lost = 0;
  void write(rtcp::LossRecord& record, int percent) {
    for (int i = 0; i < 4; ++i) {
      seq += 100;
      lost += percent;
      wire::ReceptionReport block;
      block.last_sequence_number = seq;
      block.total_lost = lost;
      block.fraction_lost = static_cast<std::uint8_t>(percent * 256 / 100);
      record.record(block);
    }
  }
};

template <class T>
std::vector<T> events_of(const EngineSide& side) {
  std::vector<T> out;
  for (auto& e : side.all_events)
    if (auto* v = std::get_if<T>(&e)) out.push_back(*v);
  return out;
}

std::uint8_t red_switch_of(EngineSide& side, UserId user) {
  return side.links->find(user)->red_copies->load();
}

TEST_F(LinksFixture, FriendsLossDrivesRedundancyAndTheEncodersExpectedLoss) {
  EncoderLog encoder;
  a.links->attach_audio(tick_audio_path(encoder));
  EXPECT_EQ(encoder.expected_loss, std::vector<int>{10}) << "a new pipeline starts at the engine's 10 %";
  a.links->set_remembered_relayed({b.self});
  run([&]() -> asio::awaitable<void> {
    co_await a.links->on_call(b.self);
    EXPECT_TRUE(co_await until_connected());
    auto* link = a.links->find(b.self);
    if (!link) co_return;
    auto& record = *link->parts.loss;
    ReportWriter reports;
    Instant now = Clock::now();
    auto tick = [&](int percent) {
      reports.write(record, percent);
      now += 1s;
      a.links->link_tick(now);
    };

    // No report yet: nothing moves, but the statistics name the direct route.
    a.links->link_tick(now);
    EXPECT_EQ(red_switch_of(a, b.self), 0);
    tick(10);  // 10 % loss: two copies at once, the encoder up to 12 % at once
    EXPECT_EQ(red_switch_of(a, b.self), 2);
    EXPECT_EQ(encoder.expected_loss.back(), 12);
    for (int i = 0; i < 9; ++i) tick(4);  // 4 % keeps the copies; nine lower readings change nothing
    EXPECT_EQ(red_switch_of(a, b.self), 2);
    EXPECT_EQ(encoder.expected_loss.back(), 12);
    tick(1);  // the tenth lower reading applies the largest of them (4 % + 2)
    EXPECT_EQ(encoder.expected_loss.back(), 6);
    for (int i = 0; i < 8; ++i) tick(1);
    EXPECT_EQ(red_switch_of(a, b.self), 2) << "nine quiet seconds are not ten";
    tick(1);
    EXPECT_EQ(red_switch_of(a, b.self), 0);
    EXPECT_EQ(a.links->supervision().expected_loss.loss_percent, 6);
    co_await pump();
    co_await a.links->close_all();
    co_await b.links->close_all();
  });
  EXPECT_EQ(encoder.expected_loss, (std::vector<int>{10, 12, 6}));
  EXPECT_TRUE(encoder.bitrate.empty());

  const auto stats = events_of<event::PeerStats>(a);
  ASSERT_EQ(stats.size(), 21u) << "one PeerStats per tick";
  for (auto& s : stats) {
    ASSERT_TRUE(s.route);
    EXPECT_EQ(s.route->local_kind, CandidateKind::Host);
    EXPECT_EQ(s.route->remote_kind, CandidateKind::Host);
  }
  // The remembered relayed friend turned out direct: it leaves the set once.
  const auto relayed = events_of<event::RelayedFriends>(a);
  ASSERT_EQ(relayed.size(), 1u);
  EXPECT_TRUE(relayed[0].friends.empty());
  EXPECT_TRUE(a.links->remembered_relayed().empty());
}

TEST_F(LinksFixture, MostFriendsLosingOurVoiceTurnsTheUploadEconomyOnUntilTheLinksClose) {
  EncoderLog encoder, reopened;
  a.links->attach_audio(tick_audio_path(encoder));
  run([&]() -> asio::awaitable<void> {
    co_await a.links->on_call(b.self);
    co_await a.links->on_call(c.self);
    EXPECT_TRUE(co_await until_connected(a, b));
    EXPECT_TRUE(co_await until_connected(a, c));
    ReportWriter to_b, to_c;
    Instant now = Clock::now();
    for (int second = 1; second <= 20; ++second) {
      to_b.write(*a.links->find(b.self)->parts.loss, 6);
      to_c.write(*a.links->find(c.self)->parts.loss, 6);
      now += 1s;
      a.links->link_tick(now);
      if (second == 19) {
        EXPECT_TRUE(events_of<event::UplinkEconomy>(a).empty()) << "20 readings are needed";
        EXPECT_EQ(red_switch_of(a, b.self), 2);
      }
    }
    // Economy on: the send thread gets no copies, the encoder 0 % at 24 kbit/s, while the
    // engine keeps its own numbers.
    EXPECT_TRUE(a.links->supervision().economy);
    EXPECT_EQ(red_switch_of(a, b.self), 0);
    EXPECT_EQ(red_switch_of(a, c.self), 0);
    EXPECT_EQ(a.links->find(b.self)->redundancy.copies, 2);
    EXPECT_EQ(encoder.expected_loss.back(), 0);
    EXPECT_EQ(encoder.bitrate.back(), kEconomyBitrate);
    EXPECT_EQ(a.links->supervision().expected_loss.loss_percent, 8);
    // A pipeline opened while the economy is on starts with the economy's settings.
    a.links->detach_audio();
    a.links->attach_audio(tick_audio_path(reopened));
    co_await pump();
    co_await a.links->close_all();
    co_await b.links->close_all();
    co_await c.links->close_all();
    co_await pump();
  });
  const auto economy = events_of<event::UplinkEconomy>(a);
  ASSERT_EQ(economy.size(), 2u);
  ASSERT_TRUE(economy[0].verdict);
  EXPECT_EQ(economy[0].verdict->lossy, 2u);
  EXPECT_EQ(economy[0].verdict->of, 2u);
  EXPECT_EQ(economy[0].verdict->worst_pct, 6u);
  EXPECT_FALSE(economy[1].verdict) << "closing every link ends the economy";
  EXPECT_FALSE(a.links->supervision().economy);
  EXPECT_EQ(encoder.expected_loss.back(), 0);
  EXPECT_EQ(encoder.bitrate.back(), kEconomyBitrate);
  // The reopened pipeline started with the economy's settings and heard its end.
  EXPECT_EQ(reopened.expected_loss, (std::vector<int>{0, 8}));
  EXPECT_EQ(reopened.bitrate, (std::vector<std::uint32_t>{kEconomyBitrate, kNormalBitrate}));
  // Both friends losing 6 % is a bad majority: the game stream's share drops after 3 s.
  const auto share = events_of<event::StreamShare>(a);
  ASSERT_FALSE(share.empty());
  EXPECT_FLOAT_EQ(share.front().share, 0.7f);
}

TEST_F(LinksFixture, AHeldLinkFallsOnlyOnceTheFriendsVoiceStopsToo) {
  run([&]() -> asio::awaitable<void> {
    co_await a.links->on_call(b.self);
    EXPECT_TRUE(co_await until_connected());
    co_await pump();
    auto* link = a.links->find(b.self);
    if (!link) co_return;
    const auto generation = link->generation;
    auto& rx = *link->parts.rx_counters;
    a.link_events.clear();
    const Instant t0 = Clock::now();
    rx.delivered += 50;
    a.links->link_tick(t0);  // the voice arrives
    auto ice_says = [&](stack::RTCPeerConnectionState s) {
      return a.links->on_notice(PeerConnectionState{b.self, generation, s});
    };
    co_await ice_says(stack::RTCPeerConnectionState::Disconnected);
    EXPECT_TRUE(link->audio_watch.hold);
    co_await ice_says(stack::RTCPeerConnectionState::Connected);
    EXPECT_FALSE(link->audio_watch.hold) << "connected again: the hold ends, the link never fell";
    co_await ice_says(stack::RTCPeerConnectionState::Disconnected);
    EXPECT_TRUE(link->audio_watch.hold);
    co_await pump();
    EXPECT_EQ(a.link_events, (std::vector<std::pair<UserId, LinkState>>{{b.self, LinkState::Connected}}));
    a.links->link_tick(t0 + 1s);  // no new packets, last audio 1 s old: still held
    EXPECT_EQ(link->state, LinkState::Connected);
    a.links->link_tick(t0 + 2s);
    EXPECT_EQ(link->state, LinkState::Disconnected);
    EXPECT_FALSE(link->audio_watch.hold);
    co_await pump();
    EXPECT_EQ(a.last_state(b.self), LinkState::Disconnected);
    // A closed connection is never held.
    rx.delivered += 5;
    a.links->link_tick(Clock::now());
    co_await ice_says(stack::RTCPeerConnectionState::Connected);
    co_await ice_says(stack::RTCPeerConnectionState::Closed);
    EXPECT_EQ(link->state, LinkState::Disconnected);
    // The friend's leveling gain outlives the link, for its next connection.
    rx.audio.leveling_db = 3.5f;
    co_await a.links->close_all();
    EXPECT_EQ(a.links->carried_gain(b.self), 3.5f);
    co_await b.links->close_all();
  });
}

// Held while the friend's voice arrives, but ICE never comes back: the friend's voice
// reaching us says nothing of ours reaching them. The hold ends and ICE restarts.
TEST_F(LinksFixture, AHeldLinkWhoseIceStaysDisconnectedFallsAndRestarts) {
  run([&]() -> asio::awaitable<void> {
    co_await a.links->on_call(b.self);
    EXPECT_TRUE(co_await until_connected());
    co_await pump();
    auto* link = a.links->find(b.self);
    if (!link) co_return;
    auto& rx = *link->parts.rx_counters;
    const Instant t0 = Clock::now();
    rx.delivered += 50;
    a.links->link_tick(t0);
    co_await a.links->on_notice(
        PeerConnectionState{b.self, link->generation, stack::RTCPeerConnectionState::Disconnected});
    EXPECT_TRUE(link->audio_watch.hold);
    co_await pump();
    a.link_events.clear();
    a.signals.clear();
    for (int second = 1; second <= 4; ++second) {
      rx.delivered += 100;
      EXPECT_TRUE(a.links->link_tick(t0 + std::chrono::seconds(second)).empty()) << second;
    }
    EXPECT_EQ(link->state, LinkState::Connected) << "held four seconds";
    rx.delivered += 100;
    const auto broken = a.links->link_tick(t0 + 6s);
    EXPECT_EQ(broken, std::vector<UserId>{b.self});
    EXPECT_EQ(link->state, LinkState::Disconnected);
    EXPECT_FALSE(link->audio_watch.hold);
    co_await a.links->restart_fallen(broken);
    EXPECT_TRUE(link->restart_outstanding);
    EXPECT_TRUE(co_await until_connected()) << "the restart brings the link back";
    EXPECT_FALSE(a.signals.empty());
    if (!a.signals.empty()) {
      EXPECT_EQ(a.signals.front(), "offer");
    }
    EXPECT_FALSE(a.link_events.empty());
    if (!a.link_events.empty()) {
      EXPECT_EQ(a.link_events.front(), std::make_pair(b.self, LinkState::Disconnected));
    }
    co_await a.links->close_all();
    co_await b.links->close_all();
  });
}

std::vector<EngineEvent> drain_events(EngineSide& side) {
  std::vector<EngineEvent> out;
  for (;;) {
    auto [state, e] = side.events.try_recv();
    if (state != RecvState::Value) break;
    out.push_back(std::move(*e));
  }
  return out;
}

// ICE still says connected (its checks are answered) but nothing of the friend's comes:
// the friend's direction died. A friend who only pauses still sends its reports.
TEST_F(LinksFixture, AConnectedLinkThatBringsNothingFallsWhileOneThatOnlyReportsStays) {
  run([&]() -> asio::awaitable<void> {
    co_await a.links->on_call(b.self);
    EXPECT_TRUE(co_await until_connected());
    co_await pump();
    auto* to_b = a.links->find(b.self);
    auto* to_a = b.links->find(a.self);
    if (!to_b || !to_a) co_return;
    // b speaks for a moment, then pauses.
    for (std::uint16_t i = 0; i < 10; ++i) {
      wire::RtpPacket p;
      p.header.payload_type = kOpusPayloadType;
      p.header.sequence_number = static_cast<std::uint16_t>(100 + i);
      p.header.timestamp = 480u * (100u + i);
      p.header.ssrc = to_a->parts.ssrc;
      p.payload = wire::SharedBytes(std::vector<std::uint8_t>(40, 1));
      EXPECT_TRUE(co_await to_a->parts.track->write_rtp(std::move(p)));
    }
    const auto until = std::chrono::steady_clock::now() + 5s;
    auto from_b = [&] { return packets_from_friend(to_b->parts.pc->get_stats(Clock::now(), std::nullopt)); };
    while (from_b() < 10 && std::chrono::steady_clock::now() < until) co_await links_pause(10ms);
    EXPECT_GE(from_b(), 10u);
    co_await pump();
    a.link_events.clear();
    const Instant t0 = Clock::now();
    EXPECT_TRUE(a.links->link_tick(t0).empty());
    co_await links_pause(1500ms);  // a sender report of b's comes every second
    EXPECT_TRUE(a.links->link_tick(t0 + 4900ms).empty());
    EXPECT_TRUE(a.links->link_tick(t0 + 9s).empty()) << "b's reports show its way to us alive";
    EXPECT_EQ(to_b->state, LinkState::Connected);

    // b is gone without a word (its ICE would answer no more either, but ours has not
    // said so yet): nothing arrives any more.
    co_await b.links->close_all();
    co_await links_pause(100ms);
    (void)drain_events(a);
    auto broken = a.links->link_tick(t0 + 9500ms);  // what was still on its way is counted here
    if (broken.empty()) broken = a.links->link_tick(t0 + 15s);
    EXPECT_EQ(broken, std::vector<UserId>{b.self});
    EXPECT_EQ(to_b->state, LinkState::Disconnected);
    co_await a.links->restart_fallen(broken);
    EXPECT_TRUE(to_b->restart_outstanding);
    // The row's drop comes from the Link event, as for any link that went down; the
    // restart follows it.
    std::vector<std::string> seen;
    for (auto& e : drain_events(a)) {
      if (auto* l = std::get_if<event::Link>(&e); l && l->user == b.self)
        seen.push_back(std::string("link ") + std::string(link_state_text(l->state)));
      if (auto* sig = std::get_if<event::Signal>(&e);
          sig && std::holds_alternative<protocol::ClientMsg::RtcOffer>(sig->msg.value))
        seen.push_back("offer");
      if (auto* r = std::get_if<event::LinkRebuilt>(&e); r && r->how == RebuildHow::IceRestart)
        seen.push_back("rebuilt by restart");
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"link disconnected", "offer", "rebuilt by restart"}));
    co_await a.links->close_all();
  });
}

TEST_F(LinksFixture, TheJoinNotesEachMilestoneOnceInTheOrderReached) {
  run([&]() -> asio::awaitable<void> {
    co_await a.links->on_call(b.self);
    EXPECT_TRUE(co_await until_connected());
    for (int i = 0; i < 10; ++i) {
      co_await links_pause(10ms);
      co_await pump();
    }
    for (auto* side : {&a, &b}) {
      SCOPED_TRACE(side == &a ? "a" : "b");
      auto* link = side->links->find(side == &a ? b.self : a.self);
      if (!link) continue;
      std::vector<JoinStepKind> steps;
      for (auto& [step, took] : link->join.noted) steps.push_back(step);
      auto has = [&](JoinStepKind k) { return std::count(steps.begin(), steps.end(), k) == 1; };
      EXPECT_TRUE(has(JoinStepKind::LocalCandidate));
      EXPECT_TRUE(has(JoinStepKind::RemoteDescription));
      EXPECT_TRUE(has(JoinStepKind::RemoteCandidate));
      EXPECT_TRUE(has(JoinStepKind::Ice));
      EXPECT_TRUE(has(JoinStepKind::Dtls));
      EXPECT_EQ(link->join.caller, side == &a);
    }
    co_await a.links->close_all();
    co_await b.links->close_all();
  });
}

}  // namespace
}  // namespace zelko::voice::engine
