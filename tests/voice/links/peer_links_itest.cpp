// Two engines' link sets in one process on loopback, their signals handed across as the
// server would: a call is answered, candidates trickle, both links reach connected with
// the negotiated codecs, a second call replaces the link and closing forgets it; a held
// link falls before the friend's ICE restart rebuilds it; links built while the devices
// open get their audio when the open ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "links_fixture.hpp"

namespace zelko::voice::engine {
namespace {

using namespace links_test;

TEST_F(LinksFixture, ACallIsAnsweredAndBothLinksConnectWithTheNegotiatedCodecs) {
  run([&]() -> asio::awaitable<void> {
    co_await a.links->on_call(b.self);
    auto* caller = a.links->find(b.self);
    EXPECT_TRUE(caller && caller->caller && caller->awaiting_answer);
    EXPECT_TRUE(co_await until_connected());
    auto* la = a.links->find(b.self);
    auto* lb = b.links->find(a.self);
    EXPECT_TRUE(la && lb);
    if (!la || !lb) co_return;
    EXPECT_FALSE(la->awaiting_answer);
    EXPECT_TRUE(la->remote_description_applied && lb->remote_description_applied);
    EXPECT_TRUE(la->connected_mark && lb->connected_mark);
    EXPECT_EQ(la->sending_pt, 111);
    EXPECT_EQ(la->red_pt, 63);
    EXPECT_EQ(lb->sending_pt, 111);

    // A forced restart of a connected link has nothing to do.
    co_await a.links->on_restart_ice(b.self);
    co_await pump();
    EXPECT_EQ(std::count(a.signals.begin(), a.signals.end(), "offer"), 1);

    co_await a.links->close_all();
    co_await b.links->close_all();
    EXPECT_TRUE(a.links->friend_ids().empty());
  });
  EXPECT_TRUE(a.errors.empty()) << a.errors.front();
  EXPECT_TRUE(b.errors.empty()) << b.errors.front();
  ASSERT_FALSE(a.link_events.empty());
  EXPECT_EQ(a.link_events.front().second, LinkState::Signaling);
  EXPECT_EQ(a.signals.front(), "offer");
  EXPECT_EQ(b.signals.front(), "answer");
  // The links connected on candidates in the form friends are sent.
  for (const auto* side : {&a, &b}) {
    SCOPED_TRACE(side == &a ? "a" : "b");
    ASSERT_FALSE(side->candidates.empty());
    for (const auto& text : side->candidates) {
      EXPECT_TRUE(text.starts_with(R"({"candidate":"candidate:)")) << text;
      EXPECT_TRUE(text.ends_with(R"(","sdpMid":"","sdpMLineIndex":0,"usernameFragment":null})")) << text;
    }
  }
}

TEST_F(LinksFixture, ASecondCallReplacesTheLinkAndLateNoticesOfTheOldOneAreDropped) {
  run([&]() -> asio::awaitable<void> {
    co_await a.links->on_call(b.self);
    EXPECT_TRUE(co_await until_connected());
    const auto first = a.links->last_generation();
    // B calls afresh (as after a rebuild): its new offer replaces A's link too.
    co_await b.links->on_call(a.self);
    EXPECT_EQ(b.links->find(a.self)->generation, b.links->last_generation());
    a.link_events.clear();
    b.link_events.clear();
    EXPECT_TRUE(co_await until_connected());
    EXPECT_GT(a.links->last_generation(), first);
    EXPECT_EQ(a.links->find(b.self)->generation, a.links->last_generation());
    // The replaced connections' closing states came with their old generation: dropped.
    for (int i = 0; i < 10; ++i) {
      co_await links_pause(10ms);
      co_await pump();
    }
    for (auto* side : {&a, &b})
      for (auto& [user, state] : side->link_events) EXPECT_NE(state, LinkState::Disconnected);
    EXPECT_EQ(a.last_state(b.self), LinkState::Connected);
    EXPECT_TRUE(b.links->find(a.self)->caller);
    EXPECT_FALSE(a.links->find(b.self)->caller);
    co_await a.links->close_all();
    co_await b.links->close_all();
  });
  EXPECT_TRUE(a.errors.empty()) << a.errors.front();
  EXPECT_TRUE(b.errors.empty()) << b.errors.front();
}

TEST_F(LinksFixture, TheSendThreadCarriesOutgoingPacketsToTheFriendsPipelineRing) {
  auto a_tracks = std::make_shared<TxTrackList>();
  auto unheard = [](UserId, const std::shared_ptr<RxCounters>&) { return new_packet_ring().first; };
  a.links->attach_audio(AudioPath{a_tracks, unheard, nullptr, nullptr, nullptr});
  std::optional<audio::packet::PacketConsumer> heard;  // what B's pipeline would mix
  std::vector<UserId> removed;
  b.links->attach_audio(AudioPath{std::make_shared<TxTrackList>(),
                                  [&](UserId, const std::shared_ptr<RxCounters>&) {
                                    auto [p, c] = new_packet_ring();
                                    heard.emplace(std::move(c));
                                    return std::move(p);
                                  },
                                  [&](UserId user) { removed.push_back(user); }, nullptr, nullptr});
  auto [out_producer, out_consumer] = new_packet_ring();
  SendThreadParts parts{std::move(out_consumer),
                        a_tracks,
                        std::make_shared<std::atomic<bool>>(true),
                        std::make_shared<TxNumbering>(),
                        std::make_shared<SendStalls>(),
                        std::make_shared<SendWaker>()};
  auto running = parts.running;
  auto waker = parts.waker;
  auto tx = start_send_thread(std::move(parts), default_send_env());
  ASSERT_TRUE(tx);
  std::size_t got = 0;
  run([&]() -> asio::awaitable<void> {
    co_await a.links->on_call(b.self);
    EXPECT_TRUE(co_await until_connected());
    {
      std::lock_guard lock(a_tracks->mutex);
      EXPECT_EQ(a_tracks->tracks.size(), 1u);
      if (!a_tracks->tracks.empty()) {
        EXPECT_TRUE(a_tracks->tracks[0].active);
        EXPECT_EQ(a_tracks->tracks[0].payload_type, 111);
      }
    }
    const std::vector<std::uint8_t> opus(60, 0x5a);
    for (std::uint16_t i = 0; i < 30; ++i) {
      EXPECT_TRUE(out_producer.push(audio::packet::AudioPacket::make(i, opus)));
      waker->wake();
      co_await links_pause(10ms);
    }
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (b.links->find(a.self)->parts.rx_counters->delivered.load() < 28 &&
           std::chrono::steady_clock::now() < until)
      co_await links_pause(10ms);
    got = b.links->find(a.self)->parts.rx_counters->delivered.load();
    co_await pump();
    const auto& noted = b.links->find(a.self)->join.noted;
    EXPECT_TRUE(!noted.empty() && noted.back().first == JoinStepKind::FirstAudio)
        << "the first audio ends the join's timing";
    running->store(false);
    waker->wake();
    co_await links_pause(50ms);
    co_await a.links->close_all();
    co_await b.links->close_all();
  });
  tx->join();
  EXPECT_GE(got, 28u);
  ASSERT_TRUE(heard);
  std::size_t in_ring = 0;
  audio::packet::AudioPacket packet;
  while (heard->pop(packet)) {
    EXPECT_EQ(packet.len, 60u);
    ++in_ring;
  }
  EXPECT_EQ(in_ring, got);
  EXPECT_EQ(removed, std::vector<UserId>{a.self});
  EXPECT_TRUE(a_tracks->tracks.empty()) << "closing takes the friend out of the send list";
}

TEST_F(LinksFixture, SignalsForMissingOrWaitingLinksAreReportedOrKept) {
  run([&]() -> asio::awaitable<void> {
    co_await a.links->on_remote_ice(b.self, "not json");
    co_await a.links->on_remote_ice(b.self, R"({"candidate":"candidate:1 1 udp 1 127.0.0.1 9 typ host"})");
    // An answer nobody waits for only logs.
    co_await a.links->on_remote_answer(b.self, "v=0");
    co_await pump();
    // Candidates before the friend's description wait on the link.
    auto opened = co_await a.links->open_link(b.self);
    EXPECT_TRUE(opened);
    co_await a.links->on_remote_ice(b.self, R"({"candidate":"candidate:1 1 udp 1 127.0.0.1 9 typ host"})");
    if (opened) {
      EXPECT_EQ((*opened)->pending_candidates.size(), 1u);
    }
    // An offer that does not read leaves the link as it is; without a link it is an error.
    co_await pump();
    a.link_events.clear();
    co_await a.links->on_answer(b.self, "garbage");
    co_await a.links->on_answer(c.self, "garbage");
    co_await pump();
    auto* kept = a.links->find(b.self);
    EXPECT_TRUE(kept && opened && kept->generation == (*opened)->generation);
    if (kept) {
      EXPECT_EQ(kept->pending_candidates.size(), 1u);
    }
    EXPECT_EQ(a.link_events, (std::vector<std::pair<UserId, LinkState>>{{b.self, LinkState::Signaling}}))
        << "the model hears the state the link kept";
    EXPECT_EQ(a.links->find(c.self), nullptr);
    co_await a.links->close_all();
  });
  ASSERT_EQ(a.errors.size(), 3u);
  EXPECT_EQ(a.errors[0].rfind("bad ice candidate: ", 0), 0u);
  EXPECT_EQ(a.errors[1], "bad ice candidate: no such peer");
  EXPECT_EQ(a.errors[2].rfind("could not answer: ", 0), 0u) << a.errors[2];
}

TEST_F(LinksFixture, ABadReOfferLeavesTheWorkingLinkConnected) {
  std::string offer;
  run([&]() -> asio::awaitable<void> {
    co_await a.links->on_call(b.self);
    EXPECT_TRUE(co_await until_connected());
    auto* link = b.links->find(a.self);
    EXPECT_TRUE(link);
    if (!link) co_return;
    const auto generation = link->generation;
    auto remote = link->parts.pc->current_remote_description();
    EXPECT_TRUE(remote);
    if (!remote) co_return;
    // a's own offer, its fingerprint spoilt, and one cut short before its ICE credentials.
    offer = remote->sdp;
    const auto at = offer.find("a=fingerprint:sha-256 ") + 22;
    std::string spoilt = offer;
    spoilt.replace(at, spoilt.find('\r', at) - at, "ZZ:ZZ");
    for (const std::string& bad : {spoilt, offer.substr(0, offer.find("a=ice-ufrag"))}) {
      SCOPED_TRACE(bad == spoilt ? "spoilt" : "cut before the ufrag");
      co_await b.links->on_answer(a.self, bad);
      co_await pump();
      auto* still = b.links->find(a.self);
      EXPECT_TRUE(still && still->generation == generation);
    }
    EXPECT_EQ(b.last_state(a.self), LinkState::Connected);
    EXPECT_EQ(a.last_state(b.self), LinkState::Connected);
    co_await a.links->close_all();
    co_await b.links->close_all();
  });
  EXPECT_FALSE(offer.empty());
  EXPECT_TRUE(b.errors.empty()) << b.errors.front();
}

TEST_F(LinksFixture, CandidatesWaitingForTheFriendsDescriptionAreCapped) {
  run([&]() -> asio::awaitable<void> {
    auto opened = co_await a.links->open_link(b.self);
    EXPECT_TRUE(opened);
    if (!opened) co_return;
    const std::string small = R"({"candidate":"candidate:1 1 udp 1 127.0.0.1 9 typ host"})";
    for (std::size_t i = 0; i < kPendingCandidates + 50; ++i) co_await a.links->on_remote_ice(b.self, small);
    auto* link = a.links->find(b.self);
    EXPECT_EQ(link->pending_candidates.size(), kPendingCandidates);
    // The bytes count too: a few huge ones fill the room.
    co_await a.links->close_link(b.self);
    EXPECT_TRUE(co_await a.links->open_link(b.self));
    const std::string huge =
        R"({"candidate":"candidate:1 1 udp 1 127.0.0.1 9 typ host )" + std::string(40 * 1024, 'x') + R"("})";
    for (int i = 0; i < 20; ++i) co_await a.links->on_remote_ice(b.self, huge);
    link = a.links->find(b.self);
    EXPECT_EQ(link->pending_candidates.size(), 1u);
    EXPECT_LE(link->pending_bytes, kPendingCandidateBytes);
    co_await a.links->close_all();
  });
  EXPECT_TRUE(a.errors.empty()) << a.errors.front();
}

// The answering side's link and rebuild events in order, as the call model sees them.
std::vector<std::string> pl_link_story(const EngineSide& side) {
  std::vector<std::string> story;
  for (const auto& e : side.all_events) {
    if (const auto* l = std::get_if<event::Link>(&e)) story.emplace_back(link_state_text(l->state));
    if (std::holds_alternative<event::LinkRebuilt>(e)) story.emplace_back("rebuilt");
  }
  return story;
}

TEST_F(LinksFixture, AFriendsIceRestartOnAHeldLinkFallsItBeforeTheRebuild) {
  run([&]() -> asio::awaitable<void> {
    co_await a.links->on_call(b.self);
    EXPECT_TRUE(co_await until_connected());
    co_await pump();
    auto* held = b.links->find(a.self);
    auto* fell = a.links->find(b.self);
    EXPECT_TRUE(held && fell);
    if (!held || !fell) co_return;
    // b still hears a, so ICE's "disconnected" holds b's link; a hears nothing, its link
    // falls and a, the caller, restarts ICE on the same connection.
    held->parts.rx_counters->delivered += 50;
    b.links->link_tick(Clock::now());
    co_await b.links->on_notice(
        PeerConnectionState{a.self, held->generation, stack::RTCPeerConnectionState::Disconnected});
    EXPECT_TRUE(held->audio_watch.hold);
    co_await pump();
    b.all_events.clear();
    co_await a.links->on_notice(
        PeerConnectionState{b.self, fell->generation, stack::RTCPeerConnectionState::Disconnected});
    co_await pump();  // the offer reaches b, which answers on the same connection
    EXPECT_EQ(std::count(b.signals.begin(), b.signals.end(), "answer"), 2);
    const auto story = pl_link_story(b);
    EXPECT_GE(story.size(), 3u);
    if (story.size() >= 3) {
      EXPECT_EQ(std::vector<std::string>(story.begin(), story.begin() + 3),
                (std::vector<std::string>{"disconnected", "rebuilt", "disconnected"}));
    }
    EXPECT_FALSE(held->audio_watch.hold);
    co_await a.links->close_all();
    co_await b.links->close_all();
  });
  EXPECT_TRUE(b.errors.empty()) << b.errors.front();
}

TEST_F(LinksFixture, LinksBuiltWhileTheDevicesOpenGetTheirAudioWhenTheOpenEnds) {
  run([&]() -> asio::awaitable<void> {
    a.links->audio_opening();
    co_await a.links->on_call(b.self);
    EXPECT_TRUE(co_await until_connected());
    auto* link = a.links->find(b.self);
    EXPECT_TRUE(link);
    if (!link) co_return;
    // Connected and ready to send, but there is nothing to send until the devices open.
    EXPECT_EQ(link->sending_pt, kOpusPayloadType);
    EXPECT_TRUE(link->sending_deferred);
    auto tracks = std::make_shared<TxTrackList>();
    int rings = 0;
    a.links->attach_audio(AudioPath{tracks,
                                    [&](UserId, const std::shared_ptr<RxCounters>&) {
                                      ++rings;
                                      return new_packet_ring().first;
                                    },
                                    nullptr, nullptr, nullptr});
    a.links->audio_opening_ended();
    EXPECT_FALSE(link->sending_deferred);
    EXPECT_FALSE(link->built_while_opening);
    EXPECT_EQ(rings, 1);
    EXPECT_EQ(tracks->tracks.size(), 1u);
    if (!tracks->tracks.empty()) {
      EXPECT_TRUE(tracks->tracks[0].active);
      EXPECT_EQ(tracks->tracks[0].payload_type, kOpusPayloadType);
    }
    // An open that fails leaves a later link without audio, and says so once it is known.
    co_await a.links->close_all();
    a.links->detach_audio();
    a.links->audio_opening();
    co_await a.links->on_call(b.self);
    auto* later = a.links->find(b.self);
    EXPECT_TRUE(later && later->built_while_opening);
    a.links->audio_opening_ended();
    EXPECT_TRUE(later && !later->built_while_opening);
    co_await a.links->close_all();
    co_await b.links->close_all();
  });
}

}  // namespace
}  // namespace zelko::voice::engine
