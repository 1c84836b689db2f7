/*
 * Runs the Opus encoder and decoder wrappers on synthetic speech, noise and hand-made packets, and
 * checks packet sizes, sample counts, errors and loss recovery. Most tests encode 10 ms frames and
 * decode them in order, since both sides carry state from one frame to the next. Packets of other
 * lengths come from libopus directly. The recovery tests rely on a packet carrying a coarse copy
 * of the frame before it.
 */
#include "audio/opus_codec.hpp"

#include <gtest/gtest.h>
#include <opus.h>

#include <array>
#include <cmath>
#include <random>
#include <vector>

namespace zelko::audio::opus {
namespace {

constexpr double kPi = 3.14159265358979323846;

// A voiced, slowly moving test talker: harmonics of a gliding pitch.
std::vector<float> talker_frame(int index) {
  std::vector<float> f(kFrameSamples);
  for (std::size_t n = 0; n < kFrameSamples; ++n) {
    // Time comes from the frame index, so frames made one after another join without a break and
    // the same index gives the same samples again.
    const double t = (static_cast<double>(index) * kFrameSamples + n) / 48000.0;
    const double f0 = 140.0 + 30.0 * std::sin(2 * kPi * 0.7 * t);
    double v = 0;
    for (int h = 1; h <= 8; ++h) v += std::sin(2 * kPi * f0 * h * t + h) / h;
    f[n] = static_cast<float>(0.15 * v * (0.6 + 0.4 * std::sin(2 * kPi * 3 * t)));
  }
  return f;
}

// Sums over the length of a, so b must be at least as long.
double error_energy(const std::vector<float>& a, const std::vector<float>& b) {
  double e = 0;
  for (std::size_t i = 0; i < a.size(); ++i) e += (a[i] - b[i]) * (a[i] - b[i]);
  return e;
}

TEST(OpusCodec, SilenceIsTinyAndNoFrameExceedsTheSlot) {
  auto enc = Encoder::create(64000);
  ASSERT_TRUE(enc);
  std::array<std::uint8_t, kMaxPacketBytes> buf{};
  const std::vector<float> silence(kFrameSamples, 0.0f);
  std::size_t last = 0;
  // Only the size of the tenth packet is kept, when the encoder has had time to settle on silence.
  for (int i = 0; i < 10; ++i) last = enc->encode(silence, buf).value();
  EXPECT_LT(last, 40u);  // a speech frame at this rate takes about 80
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
  std::vector<float> loud(kFrameSamples);
  for (int i = 0; i < 50; ++i) {
    for (auto& x : loud) x = noise(rng);
    // Full-scale white noise is about the hardest input to compress, which pushes the packet size
    // against the limit of the buffer.
    auto r = enc->encode(loud, buf);
    ASSERT_TRUE(r);
    EXPECT_LE(*r, kMaxPacketBytes);
  }
  EXPECT_GT(enc->lookahead(), 0);
}

TEST(OpusCodec, TenMillisecondFramesAtTheConfiguredBitrates) {
  for (std::int32_t bps : {16000, 32000, 64000, 128000}) {
    SCOPED_TRACE(::testing::Message() << bps << " bit/s");
    auto enc = Encoder::create(bps);
    ASSERT_TRUE(enc) << bps;
    auto dec = Decoder::create();
    ASSERT_TRUE(dec);
    std::array<std::uint8_t, kMaxPacketBytes> buf{};
    std::vector<float> out(kFrameSamples);
    std::size_t bytes = 0;
    const int frames = 200;
    for (int i = 0; i < frames; ++i) {
      const auto len = enc->encode(talker_frame(i), buf).value();
      bytes += len;
      // Reads the frame duration from the first byte of the packet; 480 samples at 48 kHz are 10
      // ms.
      EXPECT_EQ(opus_packet_get_samples_per_frame(buf.data(), 48000), 480);
      EXPECT_EQ(dec->decode(std::span(buf.data(), len), out).value(), 480);
    }
    // Variable bit rate: the average lands near the target.
    const double kbps = static_cast<double>(bytes) * 8 / (frames * 0.01) / 1000;
    // 200 frames last 2 s, so at 64000 bit/s about 16000 bytes are expected, and anything between
    // 32 and 96 kbit/s passes.
    EXPECT_GT(kbps, bps / 1000.0 * 0.5) << bps;
    EXPECT_LT(kbps, bps / 1000.0 * 1.5) << bps;
  }
  auto enc = Encoder::create(64000);
  EXPECT_EQ(enc->set_bitrate(24000), OPUS_OK);
  // libopus takes a loss percentage of 0 to 100 only, so the wrapper has to bring 500 into range
  // for this to succeed.
  EXPECT_EQ(enc->set_expected_loss(500), OPUS_OK);
  EXPECT_LT(enc->set_bitrate(-5), 0);
}

TEST(OpusCodec, EmptyPacketConcealsAndBadPacketsFail) {
  auto dec = Decoder::create();
  ASSERT_TRUE(dec);
  std::vector<float> out(kFrameSamples, 1.0f);
  // An empty packet stands for a lost one: the decoder makes up a full frame from its own state.
  EXPECT_EQ(dec->decode({}, out).value(), 480);
  const std::array<std::uint8_t, 2> broken{0x03, 0x00};  // code 3 with no frames
  EXPECT_FALSE(dec->decode(broken, out));
  // A valid 20 ms packet does not fit a 10 ms frame.
  OpusEncoder* raw = nullptr;
  int err = 0;
  // 960 samples make one 20 ms packet, twice what out can hold.
  raw = opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &err);
  ASSERT_EQ(err, OPUS_OK);
  std::vector<float> twenty(960, 0.1f);
  std::array<std::uint8_t, 512> pkt{};
  const int len = opus_encode_float(raw, twenty.data(), 960, pkt.data(), 512);
  opus_encoder_destroy(raw);
  ASSERT_GT(len, 0);
  auto r = dec->decode(std::span(pkt.data(), static_cast<std::size_t>(len)), out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), std::string("opus: ") + opus_strerror(OPUS_BUFFER_TOO_SMALL));
  EXPECT_EQ(error_kind(r.error()), ErrorKind::Opus);
  EXPECT_EQ(audio_error::opus_too_large(512).display(), "opus packet larger than 512 bytes");
}

TEST(OpusCodec, PacketsOfEveryLengthDecodeWholeAndCountTheirFrames) {
  OpusEncoder* raw = nullptr;
  int err = 0;
  raw = opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &err);
  ASSERT_EQ(err, OPUS_OK);
  // One decoder serves all the cases, so each packet length also follows a different one.
  auto dec = Decoder::create().value();
  std::vector<float> out(kMaxPacketSamples);
  struct Case {
    int samples;
    std::size_t frames;
  };
  // The frame count is the duration in 10 ms units, rounded up: 120 samples (2.5 ms) still take
  // one frame, and 5760 (120 ms) take twelve.
  for (const Case c : {Case{120, 1}, Case{240, 1}, Case{480, 1}, Case{960, 2}, Case{1920, 4}, Case{2880, 6},
                       Case{5760, 12}}) {
    SCOPED_TRACE(c.samples);
    std::vector<float> pcm(static_cast<std::size_t>(c.samples));
    for (std::size_t n = 0; n < pcm.size(); ++n) pcm[n] = static_cast<float>(0.2 * std::sin(0.05 * n));
    std::array<std::uint8_t, 1500> pkt{};
    const int len = opus_encode_float(raw, pcm.data(), c.samples, pkt.data(), 1500);
    ASSERT_GT(len, 0);
    const std::span<const std::uint8_t> packet(pkt.data(), static_cast<std::size_t>(len));
    EXPECT_EQ(packet_samples(packet), c.samples);
    EXPECT_EQ(packet_frames(packet), c.frames);
    EXPECT_EQ(dec.decode(packet, out).value(), c.samples);
    // Concealment and recovery fill exactly the span they are given.
    const std::span<float> lost(out.data(), c.frames * kFrameSamples);
    // The result is the span's size, not the packet's: for the 120-sample packet, decode gives 120
    // samples but recovery and concealment give 480.
    EXPECT_EQ(dec.decode_fec(packet, lost).value(), static_cast<int>(lost.size()));
    EXPECT_EQ(dec.decode({}, lost).value(), static_cast<int>(lost.size()));
  }
  opus_encoder_destroy(raw);
  // A packet of no frames and a cut-off one stand for one frame, which fails to decode.
  const std::array<std::uint8_t, 2> empty_code3{0x03, 0x00};
  const std::array<std::uint8_t, 1> cut{0x03};
  // In a code 3 packet the second byte holds the frame count. Here it is 0, so the sample count is
  // 0; in the one-byte packet it is absent, which gives a negative error code.
  EXPECT_EQ(packet_samples(empty_code3), 0);
  EXPECT_LT(packet_samples(cut), 0);
  EXPECT_EQ(packet_frames(empty_code3), 1u);
  EXPECT_EQ(packet_frames(cut), 1u);
  EXPECT_EQ(packet_frames({}), 1u);
}

// A lost packet rebuilt from the next packet's redundancy is closer to what
// was sent than plain concealment.
TEST(OpusCodec, FecRecoversALostPacketBetterThanConcealment) {
  for (std::int32_t bps : {32000, 64000}) {
    SCOPED_TRACE(::testing::Message() << bps << " bit/s");
    auto enc = Encoder::create(bps);
    ASSERT_TRUE(enc);
    std::vector<std::vector<std::uint8_t>> packets;
    std::vector<std::vector<float>> sent;
    std::array<std::uint8_t, kMaxPacketBytes> buf{};
    for (int i = 0; i < 120; ++i) {
      sent.push_back(talker_frame(i));
      const auto len = enc->encode(sent.back(), buf).value();
      packets.emplace_back(buf.begin(), buf.begin() + static_cast<long>(len));
    }
    const int lost = 100;
    // Each run decodes the same packets with a fresh decoder, so the runs differ only in how frame
    // 100 is treated. The 100 frames before it give the decoder a history to conceal from.
    auto run = [&](int mode) {  // 0 = no loss, 1 = conceal, 2 = fec
      auto dec = Decoder::create().value();
      std::vector<float> out(kFrameSamples), frame_lost;
      for (int i = 0; i < 110; ++i) {
        if (i == lost && mode == 1) {
          EXPECT_EQ(dec.decode({}, out).value(), 480);
        } else if (i == lost && mode == 2) {
          // The redundancy for frame 100 travels in packet 101, which is still decoded normally on
          // the next turn of the loop.
          EXPECT_EQ(dec.decode_fec(packets[i + 1], out).value(), 480);
        } else {
          dec.decode(packets[i], out).value();
        }
        if (i == lost) frame_lost = out;
      }
      return frame_lost;
    };
    // The reference is the loss-free decode, not the input, so that codec delay and ordinary
    // coding error do not count as damage from the loss.
    const auto clean = run(0);
    const double plc = error_energy(run(1), clean);
    const double fec = error_energy(run(2), clean);
    double energy = 0;
    for (float x : clean) energy += x * x;
    const double fec_snr = 10 * std::log10(energy / fec);
    const double plc_snr = 10 * std::log10(energy / plc);
    RecordProperty("fec_snr_db_" + std::to_string(bps), std::to_string(fec_snr));
    std::printf("bitrate %d: lost frame SNR with FEC %.1f dB, with concealment %.1f dB\n", bps, fec_snr,
                plc_snr);
    EXPECT_LT(fec, plc) << bps;
    // 3 dB means that the error holds about half the energy of the frame.
    EXPECT_GT(fec_snr, 3.0) << bps;
  }
}

// Below about 24 kbit/s the encoder sends no redundancy: a FEC decode is plain concealment.
TEST(OpusCodec, LowBitrateFecDecodeStillGivesAFrame) {
  auto enc = Encoder::create(16000).value();
  auto dec = Decoder::create().value();
  std::array<std::uint8_t, kMaxPacketBytes> buf{};
  std::vector<float> out(kFrameSamples);
  for (int i = 0; i < 20; ++i) {
    const auto len = enc.encode(talker_frame(i), buf).value();
    // The last packet goes to decode_fec after 19 normal decodes, so concealment has a history to
    // work from.
    if (i == 19) {
      EXPECT_EQ(dec.decode_fec(std::span(buf.data(), len), out).value(), 480);
    } else {
      ASSERT_TRUE(dec.decode(std::span(buf.data(), len), out));
    }
  }
}

TEST(OpusCodec, OnlyTheCallEncoderCarriesInBandFec) {
  // Both encoders get the same bitrate, so the difference in redundancy comes from the factory
  // function alone.
  auto note = Encoder::create_voice_note(32000);
  ASSERT_TRUE(note);
  EXPECT_FALSE(note->inband_fec());
  auto call = Encoder::create(32000);
  ASSERT_TRUE(call);
  EXPECT_TRUE(call->inband_fec());
}

}  // namespace
}  // namespace zelko::audio::opus
