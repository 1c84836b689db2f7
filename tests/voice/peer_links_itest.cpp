// Two engines' link sets in one process on loopback, their signals handed across as the
// server would: a call is answered, candidates trickle, both links reach connected with
// the negotiated codecs, a second call replaces the link and closing forgets it.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdlib>
#include <vector>

#include "voice/peer_links.hpp"

namespace zelko::voice::engine {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Suspending here returns control to the io_context, so the links' own handlers can run while a
// test waits.
asio::awaitable<void> links_pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// One side of the call: its link set, the receiving ends of that set's two channels, and a record
// of what came out of them for the tests to check.
struct EngineSide {
  UserId self;
  NoticeReceiver notices;
  Receiver<EngineEvent> events;
  std::unique_ptr<PeerLinks> links;
  std::vector<std::pair<UserId, LinkState>> link_events;
  std::vector<std::string> errors;
  std::vector<std::string> signals;  // "offer", "answer", "ice"

  // The sending ends move into the link set. Nothing it sends is handled until pump() reads the
  // receivers kept here.
  explicit EngineSide(UserId id) : self(id) {
    auto [ntx, nrx] = unbounded_channel<EngineNotice>();
    auto [etx, erx] = unbounded_channel<EngineEvent>();
    notices = std::move(nrx);
    events = std::move(erx);
    links = std::make_unique<PeerLinks>(VoiceConfig{}, std::move(ntx), std::move(etx));
    // Port 0 lets the system pick a free port, so two sides in one process don't collide.
    links->set_udp_addresses({"127.0.0.1:0"});
  }
  // Searches from the newest report back, and gives nullopt when the user has none, also after a
  // test has cleared link_events.
  std::optional<LinkState> last_state(UserId user) const {
    for (auto it = link_events.rbegin(); it != link_events.rend(); ++it)
      if (it->first == user) return it->second;
    return std::nullopt;
  }
};

struct LinksFixture : ::testing::Test {
  asio::io_context io;
  EngineSide a{UserId(10)}, b{UserId(20)};

  // Runs after both sides are constructed but before the test body opens any link.
  void SetUp() override { ::setenv("ZELKO_NO_IPV6", "1", 1); }

  // One round of each side's notices and events; signals go to the other side.
  asio::awaitable<void> pump() {
    // A goes first, so an offer from A reaches B in the first half and what B has queued by then
    // is drained in the second half of the same round.
    for (auto [from, to] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
      for (;;) {
        // Notices are drained before events, so events that handling them puts in the queue are
        // passed on in this round.
        auto [s, n] = from->notices.try_recv();
        if (s != RecvState::Value) break;
        co_await from->links->on_notice(std::move(*n));
      }
      for (;;) {
        auto [s, e] = from->events.try_recv();
        if (s != RecvState::Value) break;
        if (auto* link = std::get_if<event::Link>(&*e))
          from->link_events.emplace_back(link->user, link->state);
        if (auto* err = std::get_if<event::VoiceError>(&*e)) from->errors.push_back(err->message);
        if (auto* sig = std::get_if<event::Signal>(&*e)) {
          auto& v = sig->msg.value;
          if (auto* offer = std::get_if<protocol::ClientMsg::RtcOffer>(&v)) {
            from->signals.push_back("offer");
            // The sender's id tells the receiver which link is meant. on_answer takes a friend's
            // offer, while on_remote_answer below takes the reply to an offer of our own.
            co_await to->links->on_answer(from->self, offer->sdp);
          } else if (auto* answer = std::get_if<protocol::ClientMsg::RtcAnswer>(&v)) {
            from->signals.push_back("answer");
            co_await to->links->on_remote_answer(from->self, answer->sdp);
          } else if (auto* ice = std::get_if<protocol::ClientMsg::RtcIce>(&v)) {
            from->signals.push_back("ice");
            co_await to->links->on_remote_ice(from->self, ice->candidate);
          }
        }
      }
    }
  }

  // Looks at the latest state of both sides, not at whether they were ever connected. Gives false
  // after 8 s, so callers must check the result.
  asio::awaitable<bool> until_connected() {
    const auto end = std::chrono::steady_clock::now() + 8s;
    while (std::chrono::steady_clock::now() < end) {
      co_await pump();
      if (a.last_state(b.self) == LinkState::Connected && b.last_state(a.self) == LinkState::Connected)
        co_return true;
      co_await links_pause(5ms);
    }
    co_return false;
  }

  template <class F>
  void run(F body) {
    // The detached spawn discards the result, and an exception with it, so this flag is the only
    // sign that the body ran to its end.
    bool done = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          co_await body();
          done = true;
        },
        asio::detached);
    // Running the context in 10 ms slices lets the flag and the 20 s limit be checked in between;
    // a hung body fails the test and doesn't block it forever.
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (!done && std::chrono::steady_clock::now() < end) io.run_for(10ms);
    EXPECT_TRUE(done);
  }
};

TEST_F(LinksFixture, ACallIsAnsweredAndBothLinksConnectWithTheNegotiatedCodecs) {
  run([&]() -> asio::awaitable<void> {
    co_await a.links->on_call(b.self);
    auto* caller = a.links->find(b.self);
    // No signal has been handed across yet, so the link must still be waiting for its answer.
    EXPECT_TRUE(caller && caller->caller && caller->awaiting_answer);
    EXPECT_TRUE(co_await until_connected());
    auto* la = a.links->find(b.self);
    auto* lb = b.links->find(a.self);
    EXPECT_TRUE(la && lb);
    // ASSERT macros use a plain return, which a coroutine can't contain, so the body leaves by
    // co_return before the null pointers are used.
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
    // pump() records each offer it passes on, so a restart that did negotiate would make this 2.
    EXPECT_EQ(std::count(a.signals.begin(), a.signals.end(), "offer"), 1);

    co_await a.links->close_all();
    co_await b.links->close_all();
    EXPECT_TRUE(a.links->friend_ids().empty());
  });
  // The message is evaluated only if the check fails, so front() is never called on an empty list.
  EXPECT_TRUE(a.errors.empty()) << a.errors.front();
  EXPECT_TRUE(b.errors.empty()) << b.errors.front();
  ASSERT_FALSE(a.link_events.empty());
  EXPECT_EQ(a.link_events.front().second, LinkState::Signaling);
  EXPECT_EQ(a.signals.front(), "offer");
  // B's answer must leave ahead of its candidates.
  EXPECT_EQ(b.signals.front(), "answer");
}

TEST_F(LinksFixture, ASecondCallReplacesTheLinkAndLateNoticesOfTheOldOneAreDropped) {
  run([&]() -> asio::awaitable<void> {
    co_await a.links->on_call(b.self);
    EXPECT_TRUE(co_await until_connected());
    // Kept to prove below that B's call gave A a new link and did not reuse the old one.
    const auto first = a.links->last_generation();
    // B calls afresh (as after a rebuild): its new offer replaces A's link too.
    co_await b.links->on_call(a.self);
    EXPECT_EQ(b.links->find(a.self)->generation, b.links->last_generation());
    // Without clearing, last_state() would still find Connected from the first link and the wait
    // below could end before the new one is up.
    a.link_events.clear();
    b.link_events.clear();
    EXPECT_TRUE(co_await until_connected());
    EXPECT_GT(a.links->last_generation(), first);
    EXPECT_EQ(a.links->find(b.self)->generation, a.links->last_generation());
    // The replaced connections' closing states came with their old generation: dropped.
    for (int i = 0; i < 10; ++i) {
      // Ten rounds give late notices of the old connections about 100 ms to arrive before the
      // events are checked.
      co_await links_pause(10ms);
      co_await pump();
    }
    for (auto* side : {&a, &b})
      for (auto& [user, state] : side->link_events) EXPECT_NE(state, LinkState::Disconnected);
    EXPECT_EQ(a.last_state(b.self), LinkState::Connected);
    // The roles have swapped: A made the first call, B the one that replaced it.
    EXPECT_TRUE(b.links->find(a.self)->caller);
    EXPECT_FALSE(a.links->find(b.self)->caller);
    co_await a.links->close_all();
    co_await b.links->close_all();
  });
  EXPECT_TRUE(a.errors.empty()) << a.errors.front();
  EXPECT_TRUE(b.errors.empty()) << b.errors.front();
}

TEST_F(LinksFixture, TheSendThreadCarriesOutgoingPacketsToTheFriendsPipelineRing) {
  // Shared by A's links, which enter the friend's track, and the send thread, which reads it.
  auto a_tracks = std::make_shared<TxTrackList>();
  // Only the producer is kept; its consumer is dropped at once because this test doesn't listen on
  // A's side.
  auto unheard = [](UserId, const std::shared_ptr<RxCounters>&) { return new_packet_ring().first; };
  a.links->attach_audio(AudioPath{a_tracks, io.get_executor(), unheard, nullptr});
  // Empty until B's links ask for a ring for A, which is why the test asserts it before draining.
  std::optional<audio::packet::PacketConsumer> heard;  // what B's pipeline would mix
  std::vector<UserId> removed;
  b.links->attach_audio(AudioPath{std::make_shared<TxTrackList>(), io.get_executor(),
                                  [&](UserId, const std::shared_ptr<RxCounters>&) {
                                    auto [p, c] = new_packet_ring();
                                    heard.emplace(std::move(c));
                                    // A structured binding isn't moved implicitly on return, so
                                    // the move has to be written out.
                                    return std::move(p);
                                  },
                                  [&](UserId user) { removed.push_back(user); }});
  auto [out_producer, out_consumer] = new_packet_ring();
  SendThreadParts parts{std::move(out_consumer),
                        a_tracks,
                        std::make_shared<std::atomic<bool>>(true),
                        std::make_shared<TxNumbering>(),
                        std::make_shared<SendStalls>(),
                        std::make_shared<SendWaker>()};
  // Both handles are copied before parts is moved into the thread; the test needs them later to
  // wake and stop it.
  auto running = parts.running;
  auto waker = parts.waker;
  auto tx = start_send_thread(std::move(parts), default_send_env());
  ASSERT_TRUE(tx);
  std::size_t got = 0;
  run([&]() -> asio::awaitable<void> {
    co_await a.links->on_call(b.self);
    EXPECT_TRUE(co_await until_connected());
    {
      // The send thread shares this list. The inner block releases the lock before the next
      // co_await, so it is never held across a suspension.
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
      // Waking comes after the push, so the woken thread finds the packet in the ring.
      waker->wake();
      co_await links_pause(10ms);
    }
    const auto until = std::chrono::steady_clock::now() + 2s;
    // Accepts 28 of the 30 packets, leaving room for two lost ones, and gives up after 2 s.
    while (b.links->find(a.self)->parts.rx_counters->delivered.load() < 28 &&
           std::chrono::steady_clock::now() < until)
      co_await links_pause(10ms);
    // Read before close_all(), which removes the link that holds the counter.
    got = b.links->find(a.self)->parts.rx_counters->delivered.load();
    // The flag is cleared before the wake, so a sleeping thread sees it when it wakes and can end
    // for the join below.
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
  // Nothing has popped from this ring during the run, so it must hold every delivered packet, and
  // the count must match the counter exactly.
  while (heard->pop(packet)) {
    EXPECT_EQ(packet.len, 60u);
    ++in_ring;
  }
  EXPECT_EQ(in_ring, got);
  // The removal callback must have run exactly once, for A.
  EXPECT_EQ(removed, std::vector<UserId>{a.self});
  EXPECT_TRUE(a_tracks->tracks.empty()) << "closing takes the friend out of the send list";
}

TEST_F(LinksFixture, SignalsForMissingOrWaitingLinksAreReportedOrKept) {
  run([&]() -> asio::awaitable<void> {
    // Fails in parsing, whereas the next candidate is well formed but has no link to go to; they
    // give the first two errors.
    co_await a.links->on_remote_ice(b.self, "not json");
    co_await a.links->on_remote_ice(b.self, R"({"candidate":"candidate:1 1 udp 1 127.0.0.1 9 typ host"})");
    // An answer nobody waits for only logs.
    co_await a.links->on_remote_answer(b.self, "v=0");
    co_await pump();
    // Candidates before the friend's description wait on the link.
    auto opened = co_await a.links->open_link(b.self);
    EXPECT_TRUE(opened);
    // The same candidate that was refused above is now kept, because the link exists, though it
    // has no remote description yet.
    co_await a.links->on_remote_ice(b.self, R"({"candidate":"candidate:1 1 udp 1 127.0.0.1 9 typ host"})");
    if (opened) {
      EXPECT_EQ((*opened)->pending_candidates.size(), 1u);
    }
    co_await a.links->on_answer(b.self, "garbage");
    co_await pump();
    // The unusable offer also costs the link opened above: none is left for B.
    EXPECT_EQ(a.links->find(b.self), nullptr);
    co_await a.links->close_all();
  });
  // Two refused candidates and the failed offer make three; the unexpected answer adds none.
  ASSERT_EQ(a.errors.size(), 3u);
  EXPECT_EQ(a.errors[0].rfind("bad ice candidate: ", 0), 0u);
  EXPECT_EQ(a.errors[1], "bad ice candidate: no such peer");
  EXPECT_EQ(a.errors[2].rfind("could not answer: ", 0), 0u) << a.errors[2];
}

}  // namespace
}  // namespace zelko::voice::engine
