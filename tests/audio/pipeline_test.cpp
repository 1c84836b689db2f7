/*
 * Drives AudioPipeline one 10 ms tick at a time, where each tick takes a microphone frame, sends a
 * packet into a ring and fills an output frame. The tests read the other end of the ring and the
 * shared PipelineStats, or hand the ring to a FriendReceiver in a second pipeline's mixer to get a
 * full path from microphone to loudspeaker. Ticks run on the test thread, so loss, jitter and
 * order are repeatable. The last tests cover the packet slot and the playout backlog, the latter
 * also with a concurrent writer.
 */
#include "audio/pipeline.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "base/log.hpp"

namespace zelko::audio::pipeline {
namespace {

constexpr double kPi = 3.14159265358979323846;

// A 180 Hz tone with harmonics; taking time from the index makes consecutive frames continuous, so
// the codec sees one steady sound.
std::vector<float> voice_frame(int index, double amp = 0.2) {
  std::vector<float> f(kFrame);
  for (std::size_t n = 0; n < kFrame; ++n) {
    const double t = (static_cast<double>(index) * kFrame + n) / 48000.0;
    double v = 0;
    for (int h = 1; h <= 5; ++h) v += std::sin(2 * kPi * 180 * h * t) / h;
    f[n] = static_cast<float>(amp * v);
  }
  return f;
}

PipelineConfig config() {
  PipelineConfig c;
  // With the gate open, quiet input is sent too, so packet counts depend only on ticks, muting and
  // ring space.
  c.gate = Gate::open();
  return c;
}

TEST(AudioPipeline, SilentTickPlaysSilenceAndSendsAPacket) {
  auto [prod, cons] = packet::make_packet_ring();
  int wakes = 0;
  auto stats = std::make_shared<PipelineStats>();
  auto p = AudioPipeline::create(config(), stats, std::move(prod), [&] { ++wakes; }).value();
  p.warm_up();
  // Warming up must leave no trace: no packet is counted or queued, and the first real packet
  // below still has sequence number 0.
  EXPECT_EQ(stats->packets_sent.load(), 0u);
  EXPECT_EQ(cons.size(), 0u);
  // The output starts at 1 so that the test fails if the tick leaves it unwritten.
  std::vector<float> mic(kFrame, 0.0f), out(kFrame, 1.0f);
  ASSERT_TRUE(p.tick(mic, out));
  for (float x : out) EXPECT_EQ(x, 0.0f);
  EXPECT_EQ(p.capture().far_level_db(), -60.0f);
  EXPECT_EQ(stats->frames.load(), 1u);
  EXPECT_EQ(stats->packets_sent.load(), 1u);
  EXPECT_EQ(stats->silent_frames.load(), 1u);
  EXPECT_EQ(wakes, 1);
  packet::AudioPacket got;
  ASSERT_TRUE(cons.pop(got));
  EXPECT_EQ(got.seq, 0);
  EXPECT_GT(got.len, 0);
  EXPECT_LE(got.len, 512);
}

TEST(AudioPipeline, FullOutgoingRingDropsTheNewestPacket) {
  auto [prod, cons] = packet::make_packet_ring();
  auto stats = std::make_shared<PipelineStats>();
  int wakes = 0;
  auto p = AudioPipeline::create(config(), stats, std::move(prod), [&] { ++wakes; }).value();
  std::vector<float> out(kFrame);
  for (int i = 0; i < 65; ++i) ASSERT_TRUE(p.tick(voice_frame(i), out));
  EXPECT_EQ(stats->packets_sent.load(), 64u);
  EXPECT_EQ(stats->send_drops.load(), 1u);
  // The ring holds 64 packets and nobody reads it, so the 65th is dropped, yet the wake callback
  // still runs for it.
  EXPECT_EQ(wakes, 65);
  EXPECT_EQ(cons.size(), 64u);
}

// The send thread learns from the next packet how many frames we chose not to
// send; frames that a full ring dropped are not ours to explain and stay unmarked.
TEST(AudioPipeline, MarksTheFramesItChoseNotToSend) {
  auto [prod, cons] = packet::make_packet_ring();
  auto stats = std::make_shared<PipelineStats>();
  auto p = AudioPipeline::create(config(), stats, std::move(prod), nullptr).value();
  std::vector<float> out(kFrame);
  int frame = 0;
  // The frame number carries on across calls, muted or not, and matches the sequence number, which
  // also advances for frames that are not sent.
  const auto ticks = [&](int n, bool muted) {
    p.capture().set_muted(muted);
    for (int k = 0; k < n; ++k) ASSERT_TRUE(p.tick(voice_frame(frame++), out));
  };
  const auto drain = [&] {
    std::vector<std::pair<int, int>> got;  // seq, withheld
    packet::AudioPacket pk;
    while (cons.pop(pk)) got.emplace_back(pk.seq, pk.withheld);
    return got;
  };
  ticks(2, false);
  ticks(5, true);
  ticks(1, false);
  // Frames 0 and 1 go out, 2 to 6 are muted, and frame 7 reports those five as withheld.
  EXPECT_EQ(drain(), (std::vector<std::pair<int, int>>{{0, 0}, {1, 0}, {7, 5}}));

  ticks(66, false);  // 64 fit, the last 2 are dropped
  const auto queued = drain();
  ASSERT_EQ(queued.size(), 64u);
  // The 66 ticks are frames 8 to 73; 8 to 71 fill the ring, and 72 and 73 are dropped. The
  // withheld count is a running total, so it stays at 5 here.
  EXPECT_EQ(queued.back(), std::make_pair(71, 5));
  ticks(3, true);
  ticks(1, false);
  // Frames 74 to 76 are muted, which raises the total from 5 to 8. Between 71 and 77 five numbers
  // are missing; 8 - 5 = 3 were withheld, so the other two were dropped.
  EXPECT_EQ(drain(), (std::vector<std::pair<int, int>>{{77, 8}})) << "5 frames missing, 3 of them by choice";
  EXPECT_EQ(stats->send_drops.load(), 2u);
  EXPECT_EQ(stats->muted_frames.load(), 8u);
}

TEST(AudioPipeline, NonFiniteMicrophoneSamplesBecomeSilence) {
  auto [prod, cons] = packet::make_packet_ring();
  auto stats = std::make_shared<PipelineStats>();
  auto p = AudioPipeline::create(config(), stats, std::move(prod), nullptr).value();
  std::vector<float> out(kFrame);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  for (int i = 0; i < 50; ++i) {
    auto mic = voice_frame(i);
    // Every seventh sample is replaced: odd positions get NaN, even ones infinity, negative where
    // the position divides by 3. So 0 gets -inf, 7 NaN and 14 +inf.
    for (std::size_t n = 0; n < kFrame; n += 7) mic[n] = (n % 2) ? nan : (n % 3 ? inf : -inf);
    ASSERT_TRUE(p.tick(mic, out));
  }
  EXPECT_EQ(stats->packets_sent.load(), 50u);
  EXPECT_TRUE(std::isfinite(stats->capture_peak.load()));
  EXPECT_LE(stats->capture_peak.load(), 1.0f);
  // The decoded packets are finite audio.
  auto dec = opus::Decoder::create().value();
  std::vector<float> frame(kFrame);
  packet::AudioPacket pk;
  while (cons.pop(pk)) {
    // The encoder keeps state, so one bad sample that reached it could also spoil later packets;
    // that is why all fifty are decoded.
    ASSERT_TRUE(dec.decode(pk.data(), frame));
    for (float x : frame) ASSERT_TRUE(std::isfinite(x));
  }
}

// Two pipelines wired back to back: what one captures, the other plays.
TEST(AudioPipeline, OneFriendHearsTheOther) {
  auto [a_out, b_in] = packet::make_packet_ring();
  auto [b_out, a_in] = packet::make_packet_ring();
  auto sa = std::make_shared<PipelineStats>();
  auto sb = std::make_shared<PipelineStats>();
  auto a = AudioPipeline::create(config(), sa, std::move(a_out), nullptr).value();
  auto b = AudioPipeline::create(config(), sb, std::move(b_out), nullptr).value();
  auto fs = std::make_shared<mixer::FriendAudioStats>();
  // The consumer end of a's ring moves into the receiver, so what a sends in a tick is there for
  // b's tick right after it.
  b.mixer().add_friend(
      mixer::FriendReceiver::create(std::move(b_in), JitterMode::automatic(), fs, mixer::FriendKey{1})
          .value());
  a.warm_up();
  b.warm_up();
  std::vector<float> out_a(kFrame), out_b(kFrame), silence(kFrame, 0.0f);
  float heard = 0;
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(a.tick(voice_frame(i), out_a));
    ASSERT_TRUE(b.tick(silence, out_b));
    // The first hundred ticks are left out, as the receiver needs time to buffer and the codec to
    // settle.
    if (i > 100) heard = std::max(heard, dynamics::peak(out_b));
  }
  EXPECT_GT(heard, 0.1f);
  EXPECT_EQ(sb->peers.load(), 1u);
  // Up to ten of the 200 frames may be missing, which leaves room for the frames held back at the
  // start.
  EXPECT_GE(fs->decoded.load(), 190u);
  EXPECT_EQ(fs->concealed.load(), 0u);
  EXPECT_EQ(sb->concealed.load(), 0u);
  // Nobody is in a's mixer: it plays silence.
  EXPECT_EQ(sa->output_peak.load(), 0.0f);
}

// A lossy, jittery network between two pipelines: 10 % loss, 0-40 ms of jitter.
TEST(AudioPipeline, LossAndJitterAreConcealedWithoutGaps) {
  auto [a_out, net_in] = packet::make_packet_ring();
  auto [net_out, b_in] = packet::make_packet_ring();
  // Both the stats and the wake callback may be null.
  auto a = AudioPipeline::create(config(), nullptr, std::move(a_out), nullptr).value();
  auto sb = std::make_shared<PipelineStats>();
  // Only the producer end is kept, since nobody listens to what b sends.
  auto b = AudioPipeline::create(config(), sb, packet::make_packet_ring().first, nullptr).value();
  auto fs = std::make_shared<mixer::FriendAudioStats>();
  b.mixer().add_friend(
      mixer::FriendReceiver::create(std::move(b_in), JitterMode::automatic(), fs, mixer::FriendKey{2})
          .value());
  std::mt19937 rng(11);
  std::bernoulli_distribution drop(0.10);
  std::uniform_int_distribution<int> delay(0, 4);
  // Packets wait under the tick at which they arrive. A multimap lets several share a tick, and a
  // packet with a short delay can overtake an earlier one.
  std::multimap<int, packet::AudioPacket> in_flight;
  std::vector<float> out_a(kFrame), out_b(kFrame), silence(kFrame, 0.0f);
  const int ticks = 1500;
  int dropped = 0;
  std::uint64_t played_before = 0;
  int gaps_after_start = 0;
  for (int t = 0; t < ticks; ++t) {
    ASSERT_TRUE(a.tick(voice_frame(t), out_a));
    packet::AudioPacket p;
    while (net_in.pop(p)) {
      if (drop(rng)) {
        ++dropped;
        continue;
      }
      in_flight.emplace(t + delay(rng), p);
    }
    // The map is sorted by arrival tick, so the loop can stop at the first packet that is not yet
    // due. There is no increment in the header because erase returns the next iterator.
    for (auto it = in_flight.begin(); it != in_flight.end() && it->first <= t;) {
      net_out.push(it->second);
      it = in_flight.erase(it);
    }
    ASSERT_TRUE(b.tick(silence, out_b));
    const std::uint64_t played = fs->decoded.load() + fs->concealed.load();
    // After the start, each tick must play exactly one frame, decoded or concealed. A tick that
    // plays none and a tick that plays two both count as a gap.
    if (t > 100 && played != played_before + 1) ++gaps_after_start;
    played_before = played;
  }
  const double concealed_pct = 100.0 * static_cast<double>(fs->concealed.load()) / ticks;
  const double recovered_pct = 100.0 * static_cast<double>(fs->recovered.load()) / ticks;
  std::printf(
      "10%% loss, 0-40 ms jitter: %.1f %% of frames concealed (%.1f %% rebuilt from FEC), target %llu, "
      "late %llu, lost %llu of %d dropped\n",
      concealed_pct, recovered_pct, static_cast<unsigned long long>(fs->target.load()),
      static_cast<unsigned long long>(fs->late.load()), static_cast<unsigned long long>(fs->lost.load()),
      dropped);
  EXPECT_EQ(gaps_after_start, 0);  // every tick plays a frame once started
  // Delays reach four ticks, so the automatic target has to grow to at least four to ride them
  // out.
  EXPECT_GE(fs->target.load(), 4u);
  // A frame can be rebuilt only if the packet after it arrives in time. With 10 % independent loss
  // that packet is itself dropped about one time in ten, so not every loss can be recovered.
  EXPECT_GT(fs->recovered.load(), static_cast<std::uint64_t>(dropped) / 2);
  EXPECT_LT(concealed_pct, 15.0);
  EXPECT_GE(fs->lost.load() + fs->late.load(), static_cast<std::uint64_t>(dropped) * 9 / 10);
}

TEST(AudioPipeline, AFriendsBadPacketNeverStopsTheTick) {
  auto [prod, cons] = packet::make_packet_ring();
  auto stats = std::make_shared<PipelineStats>();
  auto p = AudioPipeline::create(config(), stats, std::move(prod), nullptr).value();
  auto [friend_out, friend_in] = packet::make_packet_ring();
  auto fs = std::make_shared<mixer::FriendAudioStats>();
  p.mixer().add_friend(
      mixer::FriendReceiver::create(std::move(friend_in), JitterMode::automatic(), fs, mixer::FriendKey{9})
          .value());
  // The first byte announces a packet with a frame count and the second sets that count to 0,
  // which the decoder rejects.
  const std::uint8_t garbage[3] = {0x03, 0x00, 0x00};
  std::vector<float> out(kFrame);
  log::init_from_env();
  ::testing::internal::CaptureStderr();
  for (std::uint16_t i = 0; i < 20; ++i) {
    friend_out.push(packet::AudioPacket::make(i, garbage));
    ASSERT_TRUE(p.tick(voice_frame(i), out));
  }
  const std::string logged = ::testing::internal::GetCapturedStderr();
  // One warning for the burst, naming the friend; the rest are only counted.
  std::size_t lines = 0;
  // Counts how often the phrase occurs, moving on one character past each hit.
  for (std::size_t at = logged.find("could not decode"); at != std::string::npos;
       at = logged.find("could not decode", at + 1))
    ++lines;
  EXPECT_EQ(lines, 1u) << logged;
  EXPECT_NE(logged.find("friend=9"), std::string::npos) << logged;
  // Two of the twenty may go uncounted, for ticks before the receiver starts to play.
  EXPECT_GE(fs->decode_errors.load(), 18u);
  // Our own side is unaffected: every tick still captures and sends.
  EXPECT_EQ(stats->packets_sent.load(), 20u);
  EXPECT_EQ(stats->frames.load(), 20u);
}

TEST(AudioPipeline, MonitorPlaysOurOwnVoiceBack) {
  auto stats = std::make_shared<PipelineStats>();
  auto p = AudioPipeline::create_monitor(config(), stats).value();
  p.warm_up();
  // The pipeline's own loopback counts as a peer, and is there before the first tick.
  EXPECT_EQ(stats->peers.load(), 1u);
  std::vector<float> out(kFrame);
  float heard = 0;
  for (int i = 0; i < 150; ++i) {
    ASSERT_TRUE(p.tick(voice_frame(i), out));
    if (i > 100) heard = std::max(heard, dynamics::peak(out));
  }
  EXPECT_GT(heard, 0.05f);
  EXPECT_GT(stats->max_process_us.load(), 0u);
}

}  // namespace
}  // namespace zelko::audio::pipeline

namespace zelko::audio {
namespace {

TEST(AudioPacketSlot, LengthIsCappedAtThePayload) {
  const std::vector<std::uint8_t> big(600, 0xAB), full(512, 0xCD), small = {1, 2, 3};
  // 600 bytes are cut to the 512 that a slot holds, without an error.
  EXPECT_EQ(packet::AudioPacket::make(1, big).len, 512);
  EXPECT_EQ(packet::AudioPacket::make(2, full).data().size(), 512u);
  const auto s = packet::AudioPacket::make(3, small);
  EXPECT_EQ(s.data().size(), 3u);
  // Bytes past the length read as zero, not as leftovers.
  EXPECT_EQ(s.payload[3], 0);
  EXPECT_EQ(s.seq, 3);
}

TEST(PlayoutBacklogRecord, DrainsAtTheDeviceRate) {
  PlayoutBacklog b;
  const auto t0 = PlayoutBacklog::Clock::now();
  EXPECT_EQ(b.read(48000, t0), 0.0);
  // 4800 samples at 48 kHz last 100 ms: half are left after 50 ms, and after 200 ms the result
  // stays at 0 rather than going negative.
  b.record(4800, t0);
  EXPECT_DOUBLE_EQ(b.read(48000, t0), 4800.0);
  EXPECT_NEAR(b.read(48000, t0 + std::chrono::milliseconds(50)), 2400.0, 1e-6);
  EXPECT_EQ(b.read(48000, t0 + std::chrono::milliseconds(200)), 0.0);
  EXPECT_NEAR(b.read(0, t0 + std::chrono::seconds(1)), 4799.0, 1e-6);  // rate 0 counts as 1
}

// Records alternate between two pairs; read at the second's start, a pair
// gives 0 or 480, and only a torn one (the second's start with the first's
// count) gives 48000.
TEST(PlayoutBacklogRecord, AReaderOnAnotherThreadSeesWholePairs) {
  PlayoutBacklog b;
  const auto t0 = PlayoutBacklog::Clock::now() + std::chrono::seconds(1);
  const auto t1 = t0 + std::chrono::seconds(10);
  // A first record before the thread starts gives the reader a full pair from its first read.
  b.record(48000, t0);
  std::atomic<bool> stop{false};
  std::thread recorder([&] {
    // The iteration limit ends the thread even if the stop flag is never set.
    for (int i = 0; !stop.load(std::memory_order_relaxed) && i < 5000000; ++i) {
      b.record(48000, t0);
      b.record(480, t1);
    }
  });
  int torn = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  while (std::chrono::steady_clock::now() < until) {
    // At t1 the first pair is ten seconds old and its one second of audio has drained to 0, while
    // the second pair has just started and reads 480.
    const double v = b.read(48000, t1);
    if (v != 0.0 && v != 480.0) ++torn;
  }
  // The flag must be set before the join, or the join would wait for the recorder to use up all
  // its iterations.
  stop = true;
  recorder.join();
  EXPECT_EQ(torn, 0);
}

}  // namespace
}  // namespace zelko::audio
