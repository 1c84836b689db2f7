#include "voice/media/send_thread.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <future>
#include <thread>
#include <vector>

#include "fake_track.hpp"

namespace zelko::voice::engine {
namespace {

using audio::packet::AudioPacket;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::FakeTrack;

TEST(SendThreadSteps, FrameStepsAndDiscontinuities) {
  struct Case {
    const char* what;
    std::optional<std::uint16_t> last_seq;
    bool resumed;
    std::uint32_t pending;
    std::uint16_t seq;
    bool gaps;
    std::uint32_t step;
    bool discontinuity;
  };
  const Case cases[] = {
      {"the very first packet", std::nullopt, false, 0, 77, true, 0, false},
      {"consecutive", 10, true, 0, 11, true, 1, false},
      {"+5: four frames not sent", 10, true, 0, 15, true, 5, true},
      {"+5 with gaps switched off", 10, true, 0, 15, false, 1, false},
      {"repeated", 10, true, 0, 10, true, 1, false},
      {"older", 10, true, 0, 9, true, 1, false},
      {"a jump of exactly 32768", 10, true, 0, 10 + 32768, true, 32768, true},
      {"a jump over 32768", 10, true, 0, 10 + 32769, true, 1, false},
      {"across the 16-bit wrap", 65535, true, 0, 2, true, 3, true},
      {"first packet of a later send thread", std::nullopt, true, 250, 3, true, 250, true},
      {"a later send thread right after the last", std::nullopt, true, 0, 3, true, 1, true},
  };
  for (const auto& c : cases) {
    TxNumberingState n;
    n.last_seq = c.last_seq;
    n.resumed = c.resumed;
    n.pending_frames = c.pending;
    n.frame = 1000;
    const FrameStep got = advance_frame(n, c.seq, c.gaps);
    EXPECT_EQ(got.step, c.step) << c.what;
    EXPECT_EQ(got.discontinuity, c.discontinuity) << c.what;
    EXPECT_EQ(n.frame, 1000 + c.step) << c.what;
    EXPECT_EQ(n.last_seq, c.seq) << c.what;
    EXPECT_TRUE(n.resumed) << c.what;
    EXPECT_EQ(n.pending_frames, 0u) << c.what;
  }
  EXPECT_EQ(resume_frames(milliseconds(2500)), 250u);
  EXPECT_EQ(resume_frames(std::chrono::minutes(10)), 6000u);
  EXPECT_EQ(resume_frames(milliseconds(4)), 1u);
}

TEST(SendThreadSpacing, GapsStallsAndPauses) {
  SendStalls shared;
  SpacingWindow w;
  Instant t = Clock::now();
  EXPECT_FALSE(w.on_send(t, 0, shared));
  std::optional<SpacingReport> report;
  for (auto gap :
       {milliseconds(150), milliseconds(10), milliseconds(200), milliseconds(4900), milliseconds(5000)}) {
    SCOPED_TRACE(::testing::Message() << "gap " << gap.count() << " ms");
    t += gap;
    auto r = w.on_send(t, 0, shared);
    ASSERT_FALSE(report && r);
    if (r) report = r;
  }
  ASSERT_TRUE(report);  // at the send 10.26 s into the window
  EXPECT_EQ(report->sends, 6u);
  EXPECT_DOUBLE_EQ(report->max_gap_ms, 150.0);
  EXPECT_EQ(report->gaps_over_20ms, 1u);
  EXPECT_EQ(report->stalls_200ms, 2u);  // 200 ms and 4.9 s; 5 s is a pause
  EXPECT_DOUBLE_EQ(report->longest_stall_ms, 4900.0);
  EXPECT_EQ(shared.stalls.load(), 2u);
  EXPECT_EQ(shared.longest_stall_us.load(), 4'900'000u);

  // A quiet window reports no stall; the previous send survives the reset.
  int reported_at = -1;
  for (int i = 0; i <= 1000; ++i) {
    t += milliseconds(10);
    if (auto r = w.on_send(t, 0, shared)) {
      EXPECT_EQ(r->stalls_200ms, 0u);
      EXPECT_DOUBLE_EQ(r->longest_stall_ms, 0.0);
      EXPECT_DOUBLE_EQ(r->max_gap_ms, 10.0);
      reported_at = i;
    }
  }
  EXPECT_EQ(reported_at, 1000);
  EXPECT_EQ(shared.stalls.load(), 2u);
}

TEST(SendThreadSpacing, TimeWithoutAFriendReadyIsNoStall) {
  SendStalls shared;
  SpacingWindow w;
  Instant t = Clock::now();
  (void)w.on_send(t, 0, shared);
  w.interrupt();  // packets went to nobody for 4 s: the friend's link was down
  t += milliseconds(4000);
  (void)w.on_send(t, 0, shared);
  t += milliseconds(300);
  (void)w.on_send(t, 0, shared);
  EXPECT_EQ(shared.stalls.load(), 1u) << "only the 300 ms gap between two sends is a stall";
  EXPECT_EQ(shared.longest_stall_us.load(), 300'000u);
}

// Frames the capture chain chose not to send (muted, voice gate shut) are our own
// silence: their 10 ms each come off the gap, and what is left over still counts.
TEST(SendThreadSpacing, SilenceWeChoseIsNoStall) {
  struct Step {
    int ms;        // since the previous send
    int withheld;  // frames not sent by choice in between
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
    std::uint64_t stalls;
    std::uint64_t longest_stall_ms;
    double max_gap_ms;
    std::uint32_t gaps_over_20ms;
  };
  std::vector<Step> cycle;  // --pause-cycle 2000:1000, three times
  for (int c = 0; c < 3; ++c) {
    for (int i = 0; i < 199; ++i) cycle.push_back({10, 0});
    cycle.push_back({1010, 100});
  }
  const Case cases[] = {
      {"talk and pause", cycle, 0, 0, 10.0, 0},
      {"a quiet talker behind the voice gate", {{460, 45}, {10, 0}, {2510, 250}, {20, 1}}, 0, 0, 10.0, 0},
      {"a 50 ms hitch as the gate opens", {{450, 40}}, 0, 0, 50.0, 1},
      {"frames made in a burst after a pause", {{600, 100}, {10, 0}}, 0, 0, 10.0, 0},
      {"held up 310 ms right after a pause", {{1310, 100}}, 1, 310, 10.0, 0},
      {"held up 300 ms with nothing withheld", {{300, 0}}, 1, 300, 10.0, 0},
      {"muted for eleven minutes", {{660'000, 66'000}}, 0, 0, 10.0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SendStalls shared;
    SpacingWindow w;
    Instant t = Clock::now();
    std::uint16_t withheld = 65'500;  // near its wrap, as after a long call
    std::vector<SpacingReport> reports;
    const auto send = [&](int ms, int more) {
      t += milliseconds(ms);
      withheld = static_cast<std::uint16_t>(withheld + more);
      if (auto r = w.on_send(t, withheld, shared)) reports.push_back(*r);
    };
    send(0, 0);
    for (const Step& s : c.steps) send(s.ms, s.withheld);
    // Plain 10 ms sends until the window in progress is reported.
    for (const std::size_t had = reports.size(); reports.size() == had;) send(10, 0);
    double max_gap_ms = 0;
    std::uint32_t over_20ms = 0, stalls = 0;
    for (const auto& r : reports) {
      max_gap_ms = std::max(max_gap_ms, r.max_gap_ms);
      over_20ms += r.gaps_over_20ms;
      stalls += r.stalls_200ms;
    }
    EXPECT_EQ(shared.stalls.load(), c.stalls);
    EXPECT_EQ(stalls, c.stalls);
    EXPECT_EQ(shared.longest_stall_us.load() / 1000, c.longest_stall_ms);
    EXPECT_DOUBLE_EQ(max_gap_ms, c.max_gap_ms);
    EXPECT_EQ(over_20ms, c.gaps_over_20ms);
  }
}

TEST(SendThreadGlitches, DisplayText) {
  SendStalls s;
  s.stalls = 3;
  s.longest_stall_us = 250'999;
  GlitchCounts g{1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 0};
  g.take_send_stalls(s);
  EXPECT_EQ(
      g.text(),
      "microphone glitches 1, speaker glitches 2, underruns 3, overruns 4, late frames 5, drift drops 6, "
      "longest gap 7 ms, slowest frame 8 us, longest capture pause 9 ms, send stalls 3 (longest 250 ms)");
}

// One open pipeline's send path, with a clock the test moves.
struct SendFixture {
  Instant base = Clock::now();
  std::atomic<std::int64_t> clock_ns{0};
  std::shared_ptr<TxNumbering> numbering = std::make_shared<TxNumbering>();
  std::shared_ptr<SendStalls> stalls = std::make_shared<SendStalls>();

  struct Open {
    audio::packet::PacketProducer producer;
    SendThreadParts parts;
    std::thread thread;
  };

  SendThreadEnv env() {
    SendThreadEnv e;
    e.now = [this] { return base + std::chrono::nanoseconds(clock_ns.load()); };
    e.gaps = true;
    return e;
  }
  Open start(std::vector<TxTrack> tracks) {
    auto [p, c] = audio::packet::make_packet_ring();
    SendThreadParts parts{
        std::move(c), std::make_shared<TxTrackList>(), std::make_shared<std::atomic<bool>>(true), numbering,
        stalls,       std::make_shared<SendWaker>()};
    parts.tracks->tracks = std::move(tracks);
    Open open{std::move(p), parts, {}};
    open.thread = std::thread(send_thread, parts, env());
    return open;
  }
  static void push(Open& o, std::uint16_t seq, std::uint16_t withheld = 0) {
    const std::uint8_t byte = static_cast<std::uint8_t>(seq);
    ASSERT_TRUE(o.producer.push(AudioPacket::make(seq, std::span(&byte, 1), withheld)));
    o.parts.waker->wake();
  }
  static void stop(Open& o) {
    o.parts.running->store(false);
    o.parts.waker->wake();
    o.thread.join();
  }
};

TxTrack active_track(std::shared_ptr<FakeTrack> track, std::uint32_t ssrc) {
  TxTrack t;
  t.user = UserId(5);
  t.track = std::move(track);
  t.red_switch = std::make_shared<std::atomic<std::uint8_t>>(0);
  t.ssrc = ssrc;
  t.active = true;
  return t;
}

bool wait_for(const std::function<bool()>& done) {
  for (int i = 0; i < 10000 && !done(); ++i) std::this_thread::sleep_for(milliseconds(1));
  return done();
}

TEST(SendThreadRun, NumberingCarriesOverToTheNextSendThread) {
  SendFixture f;
  auto track = std::make_shared<FakeTrack>();
  auto first = f.start({active_track(track, 42)});
  for (std::uint16_t seq = 900; seq < 903; ++seq) SendFixture::push(first, seq);
  ASSERT_TRUE(wait_for([&] { return track->packets().size() == 3; }));
  SendFixture::stop(first);
  {
    std::lock_guard lock(f.numbering->mutex);
    EXPECT_EQ(f.numbering->state.frame, 2u);  // the very first packet is frame 0
    EXPECT_EQ(f.numbering->state.last_seq, 902);
    EXPECT_EQ(f.numbering->state.last_send, f.base);
  }

  f.clock_ns = std::chrono::nanoseconds(milliseconds(2500)).count();
  auto second = f.start({active_track(track, 42)});
  SendFixture::push(second, 7);  // the pipeline counts afresh
  SendFixture::push(second, 8);
  ASSERT_TRUE(wait_for([&] { return track->packets().size() == 5; }));
  SendFixture::stop(second);

  const auto got = track->packets();
  const std::uint32_t ts0 = got[0].header.timestamp;
  EXPECT_EQ(got[2].header.timestamp - ts0, 2u * 480);
  EXPECT_EQ(got[3].header.timestamp - ts0, (2u + 250) * 480);
  EXPECT_TRUE(got[3].header.marker);
  EXPECT_EQ(got[3].header.sequence_number, static_cast<std::uint16_t>(got[2].header.sequence_number + 1));
  EXPECT_EQ(got[4].header.timestamp - ts0, (2u + 250 + 1) * 480);
  EXPECT_FALSE(got[4].header.marker);
  std::lock_guard lock(f.numbering->mutex);
  EXPECT_EQ(f.numbering->state.frame, 253u);
}

TEST(SendThreadRun, WithoutReadyFriendsPacketsAreDrainedUntouched) {
  SendFixture f;
  auto track = std::make_shared<FakeTrack>();
  TxTrack inactive = active_track(track, 1);
  inactive.active = false;
  auto open = f.start({inactive});
  for (std::uint16_t seq = 0; seq < 5; ++seq) SendFixture::push(open, seq);
  ASSERT_TRUE(wait_for([&] { return open.producer.size() == 0; }));
  SendFixture::stop(open);
  EXPECT_EQ(track->attempts(), 0u);
  std::lock_guard lock(f.numbering->mutex);
  EXPECT_FALSE(f.numbering->state.resumed);
  EXPECT_FALSE(f.numbering->state.last_send.has_value());
}

// A friend's link down for 4 s leaves the send list without a ready entry: that
// time is no stall of the send path when the friend is back.
TEST(SendThreadRun, AFriendAwayForSecondsIsNoSendStall) {
  SendFixture f;
  auto track = std::make_shared<FakeTrack>();
  auto open = f.start({active_track(track, 1)});
  SendFixture::push(open, 0);
  ASSERT_TRUE(wait_for([&] { return track->packets().size() == 1; }));
  const auto set_active = [&](bool active) {
    std::lock_guard lock(open.parts.tracks->mutex);
    open.parts.tracks->tracks[0].active = active;
  };
  set_active(false);
  // The queue is empty once the thread has taken the last packet, maybe before it read the
  // flag; packets go in order, so packet 1 was surely dropped while the friend was away.
  // Packet 2 may go either way: dropped, or sent with the friend back.
  SendFixture::push(open, 1);
  SendFixture::push(open, 2);
  ASSERT_TRUE(wait_for([&] { return open.producer.size() == 0; }));
  f.clock_ns = std::chrono::nanoseconds(milliseconds(4000)).count();
  set_active(true);
  SendFixture::push(open, 3);
  ASSERT_TRUE(wait_for([&] { return track->packets().size() >= 2 && open.producer.size() == 0; }));
  SendFixture::stop(open);
  EXPECT_EQ(f.stalls->stalls.load(), 0u);
}

// Muted for a second, then held up 310 ms on the way out: only the hold-up is
// a stall, and the RTP timestamps still step over the muted frames.
TEST(SendThreadRun, SilenceWeChoseIsNoSendStallButAHoldUpIs) {
  SendFixture f;
  auto track = std::make_shared<FakeTrack>();
  auto open = f.start({active_track(track, 1)});
  std::size_t sent = 0;
  const auto send_at = [&](int ms, std::uint16_t seq, std::uint16_t withheld) {
    f.clock_ns = std::chrono::nanoseconds(milliseconds(ms)).count();
    SendFixture::push(open, seq, withheld);
    ++sent;
    return wait_for([&] { return track->packets().size() == sent; });
  };
  ASSERT_TRUE(send_at(0, 0, 0));
  ASSERT_TRUE(send_at(10, 1, 0));
  ASSERT_TRUE(send_at(1020, 102, 100));  // frames 2 to 101 muted
  ASSERT_TRUE(send_at(1030, 103, 100));
  ASSERT_TRUE(send_at(1340, 104, 100));
  SendFixture::stop(open);
  EXPECT_EQ(f.stalls->stalls.load(), 1u);
  EXPECT_EQ(f.stalls->longest_stall_us.load(), 310'000u);
  const auto got = track->packets();
  EXPECT_EQ(got[2].header.timestamp - got[1].header.timestamp, 101u * 480);
  EXPECT_TRUE(got[2].header.marker);
}

TEST(SendThreadRun, PacketsQueuedAtTheStopAreStillSent) {
  SendFixture f;
  auto track = std::make_shared<FakeTrack>();
  std::promise<void> in_write, release;
  auto released = release.get_future().share();
  std::atomic<int> writes{0};
  track->before_write = [&] {
    if (writes++ == 0) {
      in_write.set_value();
      released.wait();
    }
  };
  auto open = f.start({active_track(track, 9)});
  SendFixture::push(open, 0);
  in_write.get_future().wait();  // the thread is busy with packet 0
  for (std::uint16_t seq = 1; seq <= 10; ++seq) SendFixture::push(open, seq);
  open.parts.running->store(false);
  release.set_value();
  open.thread.join();
  EXPECT_EQ(track->packets().size(), 11u);
}

TEST(SendThreadRun, StopIsBoundedAgainstAProducerThatNeverStops) {
  SendFixture f;
  auto track = std::make_shared<FakeTrack>(false, std::chrono::microseconds(200));
  auto open = f.start({active_track(track, 3)});
  std::atomic<bool> producing{true};
  std::thread producer([&] {
    std::uint16_t seq = 0;
    while (producing.load()) {
      if (open.producer.push(AudioPacket::make(seq, {}))) ++seq;
      open.parts.waker->wake();
      std::this_thread::yield();
    }
  });
  ASSERT_TRUE(wait_for([&] { return track->attempts() >= 20; }));
  open.parts.running->store(false);
  const std::size_t at_stop = track->attempts();
  auto joined = std::async(std::launch::async, [&] { open.thread.join(); });
  const bool ended = joined.wait_for(seconds(10)) == std::future_status::ready;
  producing = false;
  producer.join();
  ASSERT_TRUE(ended) << "the send thread kept draining a ring that never empties";
  joined.get();
  EXPECT_LE(track->attempts() - at_stop, 64u + 1);  // the ring's content at the stop, and one in flight
}

TEST(SendThreadRun, StartsAsANamedThread) {
  SendFixture f;
  auto track = std::make_shared<FakeTrack>();
  std::string name;
  track->before_write = [&] {
    char buf[16] = {};
    ::pthread_getname_np(::pthread_self(), buf, sizeof buf);
    name = buf;
  };
  auto [p, c] = audio::packet::make_packet_ring();
  SendThreadParts parts{
      std::move(c), std::make_shared<TxTrackList>(), std::make_shared<std::atomic<bool>>(true), f.numbering,
      f.stalls,     std::make_shared<SendWaker>()};
  parts.tracks->tracks = {active_track(track, 1)};
  auto thread = start_send_thread(parts, f.env());
  ASSERT_TRUE(thread) << thread.error().display();
  ASSERT_TRUE(p.push(AudioPacket::make(1, {})));
  parts.waker->wake();
  ASSERT_TRUE(wait_for([&] { return track->attempts() == 1; }));
  parts.running->store(false);
  parts.waker->wake();
  thread->join();
  EXPECT_EQ(name, "zelko-voice-tx");
}

}  // namespace
}  // namespace zelko::voice::engine
