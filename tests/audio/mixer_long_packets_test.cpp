// Friends whose packets hold more than one 10 ms frame, as most WebRTC peers send them.
#include <gtest/gtest.h>
#include <opus.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "audio/mixer.hpp"

namespace zelko::audio::mixer {
namespace {

constexpr double kLongPi = 3.14159265358979323846;

// A voiced talker with a gliding pitch: concealment cannot guess it well.
float talker_sample(std::size_t n) {
  const double t = static_cast<double>(n) / 48000.0;
  const double f0 = 140.0 + 30.0 * std::sin(2 * kLongPi * 0.7 * t);
  double v = 0;
  for (int h = 1; h <= 8; ++h) v += std::sin(2 * kLongPi * f0 * h * t + h) / h;
  return static_cast<float>(0.15 * v * (0.6 + 0.4 * std::sin(2 * kLongPi * 3 * t)));
}

float tone_sample(std::size_t n) {
  return static_cast<float>(0.3 * std::sin(2 * kLongPi * 300.0 * n / 48000.0));
}

// libopus with our call encoder's settings, encoding frames of any length.
class LongEncoder {
 public:
  LongEncoder(std::int32_t bps, bool fec) {
    int err = 0;
    enc_ = opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &err);
    opus_encoder_ctl(enc_, OPUS_SET_BITRATE(bps));
    opus_encoder_ctl(enc_, OPUS_SET_VBR(1));
    opus_encoder_ctl(enc_, OPUS_SET_INBAND_FEC(fec ? 1 : 0));
    opus_encoder_ctl(enc_, OPUS_SET_PACKET_LOSS_PERC(fec ? 10 : 0));
  }
  ~LongEncoder() { opus_encoder_destroy(enc_); }
  LongEncoder(const LongEncoder&) = delete;
  LongEncoder& operator=(const LongEncoder&) = delete;

  std::vector<std::uint8_t> encode(const std::vector<float>& pcm) {
    std::vector<std::uint8_t> out(512);
    const int n = opus_encode_float(enc_, pcm.data(), static_cast<int>(pcm.size()), out.data(), 512);
    EXPECT_GT(n, 0);
    out.resize(static_cast<std::size_t>(std::max(n, 0)));
    return out;
  }

 private:
  OpusEncoder* enc_ = nullptr;
};

struct SentPacket {
  std::uint16_t seq;  // first 10 ms frame, as the track reader numbers it
  std::size_t frames;
  std::vector<std::uint8_t> data;
};

// `counts` packets of each length in turn, of the signal `sample`.
std::vector<SentPacket> encode_stream(LongEncoder& enc, const std::vector<std::pair<std::size_t, int>>& plan,
                                      float (*sample)(std::size_t)) {
  std::vector<SentPacket> v;
  std::size_t frame = 0;
  for (const auto& [frames, count] : plan) {
    for (int i = 0; i < count; ++i) {
      std::vector<float> pcm(frames * kFrame);
      for (std::size_t j = 0; j < pcm.size(); ++j) pcm[j] = sample(frame * kFrame + j);
      v.push_back({static_cast<std::uint16_t>(frame), frames, enc.encode(pcm)});
      frame += frames;
    }
  }
  return v;
}

// What a plain decoder makes of the packets, back to back.
std::vector<float> long_reference(const std::vector<SentPacket>& packets) {
  auto dec = opus::Decoder::create().value();
  std::vector<float> pcm, buf(opus::kMaxPacketSamples);
  for (const auto& p : packets) {
    const int n = dec.decode(p.data, buf).value();
    pcm.insert(pcm.end(), buf.begin(), buf.begin() + n);
  }
  return pcm;
}

struct LongFriend {
  std::shared_ptr<PipelineStats> stats = std::make_shared<PipelineStats>();
  ReceiveMixer mixer{stats, Tuning{}, false, Leveling::Off};
  std::shared_ptr<FriendAudioStats> fs = std::make_shared<FriendAudioStats>();
  packet::PacketProducer ring;
  SampleConsumer tap;
  std::vector<float> mixed;  // the friends' mix, tick after tick
  std::vector<float> peaks;  // per tick

  LongFriend() {
    auto [prod, cons] = packet::make_packet_ring();
    ring = std::move(prod);
    mixer.add_friend(
        FriendReceiver::create(std::move(cons), JitterMode::automatic(), fs, FriendKey{5}).value());
    auto [tp, tc] = make_ring<float>(48000 * 30);
    mixer.set_mix_ring(std::move(tp));
    tap = std::move(tc);
  }

  // Each packet arrives on the tick its last frame was recorded; `lost` never do.
  // Runs until the last packet has played out at the depth of its length.
  void play(const std::vector<SentPacket>& packets, const std::set<std::uint16_t>& lost = {}) {
    const std::size_t k = packets.back().frames;
    const std::size_t ticks = packets.back().seq + 3 * k - 1;
    std::size_t next = 0;
    std::array<float, kFrame> out{};
    std::vector<float> frame(kFrame);
    for (std::size_t tick = 0; tick < ticks; ++tick) {
      for (; next < packets.size() && packets[next].seq + packets[next].frames - 1 == tick; ++next) {
        if (lost.contains(packets[next].seq)) continue;
        ASSERT_TRUE(ring.push(packet::AudioPacket::make(packets[next].seq, packets[next].data)));
      }
      mixer.mix(out);
      ASSERT_EQ(tap.pop_slice(frame), kFrame);
      mixed.insert(mixed.end(), frame.begin(), frame.end());
      peaks.push_back(dynamics::peak(frame));
    }
  }
};

double long_snr_db(const std::vector<float>& got, std::size_t at, const std::vector<float>& want,
                   std::size_t from, std::size_t n) {
  double signal = 0, error = 0;
  for (std::size_t i = 0; i < n; ++i) {
    signal += double{want[from + i]} * want[from + i];
    error += (double{got[at + i]} - want[from + i]) * (double{got[at + i]} - want[from + i]);
  }
  return 10 * std::log10(signal / std::max(error, 1e-12));
}

TEST(MixerLongPackets, EveryFrameOfEachPacketPlaysInOrderWithNoConcealment) {
  for (std::size_t frames : {1u, 2u, 4u, 6u}) {
    SCOPED_TRACE("packets of " + std::to_string(frames * 10) + " ms");
    LongEncoder enc(64000, true);
    const auto packets = encode_stream(enc, {{frames, static_cast<int>(600 / frames)}}, tone_sample);
    LongFriend f;
    f.play(packets);
    // The mix is the whole decoded stream, sample for sample, a fixed delay late.
    const auto want = long_reference(packets);
    const std::size_t lag = (2 * frames - 1) * kFrame;
    ASSERT_GE(f.mixed.size(), lag + want.size());
    for (std::size_t i = 0; i < lag; ++i) ASSERT_EQ(f.mixed[i], 0.0f) << i;
    for (std::size_t i = 0; i < want.size(); ++i) ASSERT_EQ(f.mixed[lag + i], want[i]) << i;
    EXPECT_EQ(f.fs->decoded.load(), packets.size());
    EXPECT_EQ(f.fs->concealed.load(), 0u);
    EXPECT_EQ(f.fs->decode_errors.load(), 0u);
    EXPECT_EQ(f.fs->lost.load(), 0u);
    // At the tone's level on every tick once it plays.
    const auto steady = std::minmax_element(f.peaks.begin() + 20, f.peaks.begin() + 580);
    EXPECT_GT(*steady.first, 0.25f);
    EXPECT_LT(*steady.second, 0.35f);
  }
}

TEST(MixerLongPackets, ALost20msPacketIsRebuiltWholeFromTheNextOnesFec) {
  // At 32 kbit/s the encoder carries in-band redundancy.
  LongEncoder fec_enc(32000, true), plain_enc(32000, false);
  const auto packets = encode_stream(fec_enc, {{2, 100}}, talker_sample);
  const auto plain = encode_stream(plain_enc, {{2, 100}}, talker_sample);
  const std::uint16_t gone = 120;  // frames 120 and 121
  const std::size_t lag = 3 * kFrame;

  LongFriend lossy, clean_plain, lossy_plain;
  lossy.play(packets, {gone});
  clean_plain.play(plain);
  lossy_plain.play(plain, {gone});
  const auto clean = long_reference(packets);

  EXPECT_EQ(lossy.fs->concealed.load(), 2u);
  EXPECT_EQ(lossy.fs->recovered.load(), 2u);
  EXPECT_EQ(lossy.stats->concealed.load(), 2u);
  EXPECT_EQ(lossy.fs->lost.load(), 2u);
  EXPECT_EQ(lossy.fs->decode_errors.load(), 0u);

  // Both 10 ms of the lost packet come from its redundancy, far closer than a guess.
  const std::size_t at = lag + gone * kFrame;
  const double fec = long_snr_db(lossy.mixed, at, clean, gone * kFrame, 2 * kFrame);
  const double fec_second_half = long_snr_db(lossy.mixed, at + kFrame, clean, (gone + 1) * kFrame, kFrame);
  const double guess = long_snr_db(lossy_plain.mixed, at, clean_plain.mixed, at, 2 * kFrame);
  std::printf("lost 20 ms packet: SNR with FEC %.1f dB (second half %.1f dB), concealed %.1f dB\n", fec,
              fec_second_half, guess);
  EXPECT_GT(fec, 6.0);
  EXPECT_GT(fec_second_half, 6.0);
  EXPECT_GT(fec, guess + 3.0);
}

TEST(MixerLongPackets, LostPacketsWithNothingToRebuildThemAreConcealedForTheirWholeLength) {
  LongEncoder enc(32000, true);
  const auto packets = encode_stream(enc, {{2, 100}}, talker_sample);
  LongFriend f;
  // Two in a row: the first has no packet after it yet, the second is rebuilt.
  f.play(packets, {120, 122});
  EXPECT_EQ(f.fs->concealed.load(), 4u);
  EXPECT_EQ(f.fs->recovered.load(), 2u);
  EXPECT_EQ(f.fs->lost.load(), 4u);
  // None of the four ticks is silent.
  for (std::size_t tick = 123; tick < 127; ++tick) EXPECT_GT(f.peaks[tick], 0.01f) << tick;
}

TEST(MixerLongPackets, AFriendSwitchingPacketLengthIsHeardThroughout) {
  LongEncoder enc(64000, true);
  const auto packets = encode_stream(enc, {{1, 150}, {2, 100}, {4, 50}, {6, 30}, {1, 150}}, tone_sample);
  LongFriend f;
  f.play(packets);
  EXPECT_EQ(f.fs->decode_errors.load(), 0u);
  EXPECT_EQ(f.fs->lost.load(), 0u);
  EXPECT_EQ(f.fs->recovered.load(), 0u);
  // The only concealments are the frames stretched in while the depth follows
  // the packet length (a longer packet arrives later than its first frame).
  EXPECT_LE(f.fs->concealed.load(), f.fs->inserted.load() + 8);
  // Never silent; dimmed only for the few ticks around each stretched-in frame.
  const std::size_t last = packets.back().seq + 1;
  std::size_t dim = 0;
  for (std::size_t tick = 10; tick < last; ++tick) {
    EXPECT_GT(f.peaks[tick], 0.04f) << tick;
    dim += f.peaks[tick] < 0.2f ? 1 : 0;
  }
  EXPECT_LE(dim, 4 * f.fs->concealed.load());
}

}  // namespace
}  // namespace zelko::audio::mixer
