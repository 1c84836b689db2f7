// Cost of the receive chain per 10 ms frame with 1 and 8 friends: every friend
// sends one 10 ms Opus packet per tick (optionally with 10 % loss), the mixer
// buffers, decodes or conceals, levels, mixes and limits. The last case is the
// whole pipeline tick (receive chain plus capture chain) with 8 friends.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "audio/mixer.hpp"
#include "audio/opus_codec.hpp"
#include "audio/packet.hpp"
#include "audio/pipeline.hpp"

namespace {

using namespace zelko::audio;
// At 48000 samples a second, 480 samples are 10 ms, so one loop iteration below stands for one 10
// ms tick.
constexpr std::size_t kFrame = 480;
constexpr int kPackets = 500;

// The index fixes where the frame starts in time, so consecutive indexes join into one continuous
// signal: frame 1 begins at sample 480, t = 0.01 s.
std::vector<float> voice_frame(int index) {
  std::vector<float> f(kFrame);
  for (std::size_t n = 0; n < kFrame; ++n) {
    const double t = (static_cast<double>(index) * kFrame + n) / 48000.0;
    // f0 swings between 90 and 170 over a two-second cycle, so the encoder doesn't get a constant
    // tone.
    const double f0 = 130.0 + 40.0 * std::sin(2 * M_PI * 0.5 * t);
    double v = 0;
    for (int h = 1; h <= 8; ++h) v += std::sin(2 * M_PI * f0 * h * t) / h;
    // The 2.5 Hz envelope runs from 0 to 1, giving syllable-like swells 400 ms apart. The eight
    // harmonics sum to at most about 2.72, so after the 0.12 factor a sample stays below 0.33 and
    // can't clip.
    f[n] = static_cast<float>(0.12 * v * (0.5 + 0.5 * std::sin(2 * M_PI * 2.5 * t)));
  }
  return f;
}

// A friend's stream encoded once: 5 s of a synthetic voice at 64 kbit/s.
const std::vector<packet::AudioPacket>& stream() {
  // Built on the first call and shared by later ones, so the encoding is paid once per process.
  // Both benchmarks call this before their timed loop.
  static const std::vector<packet::AudioPacket> packets = [] {
    auto enc = opus::Encoder::create(64000).value();
    std::vector<packet::AudioPacket> v;
    std::array<std::uint8_t, opus::kMaxPacketBytes> buf{};
    for (int i = 0; i < kPackets; ++i) {
      // One encoder takes the frames in order because its state carries over from packet to
      // packet. The buffer is reused, and just the first len bytes belong to this packet.
      const auto len = enc.encode(voice_frame(i), buf).value();
      v.push_back(packet::AudioPacket::make(static_cast<std::uint16_t>(i), std::span(buf.data(), len)));
    }
    return v;
  }();
  return packets;
}

void BM_ReceiveChain(benchmark::State& state) {
  const int friends = static_cast<int>(state.range(0));
  const double loss = static_cast<double>(state.range(1)) / 100.0;
  auto stats = std::make_shared<PipelineStats>();
  mixer::ReceiveMixer mixer(stats, Tuning{}, true, Leveling::Gentle);
  std::vector<packet::PacketProducer> rings;
  for (int f = 0; f < friends; ++f) {
    // The producer end stays with the benchmark, which plays the network side; the consumer end
    // moves into the friend's receiver.
    auto [prod, cons] = packet::make_packet_ring();
    mixer.add_friend(mixer::FriendReceiver::create(std::move(cons), JitterMode::automatic(), nullptr,
                                                   mixer::FriendKey{f + 1})
                         .value());
    rings.push_back(std::move(prod));
  }
  mixer.warm_decoders();
  // A fixed seed repeats the same drop pattern for the same number of friends and iterations.
  std::mt19937 rng(5);
  std::bernoulli_distribution drop(loss);
  std::array<float, kFrame> out{};
  std::uint16_t seq = 0;
  const auto& packets = stream();
  for (auto _ : state) {
    for (auto& r : rings) {
      // Each friend draws separately. A dropped packet still uses up its sequence number, since
      // seq advances below regardless, so the receiver meets a gap.
      if (drop(rng)) continue;
      // A copy, because the shared stream is const and the number must be rewritten: the audio
      // repeats after 500 packets while seq runs on, so tick 500 sends packet 0 numbered 500. When
      // seq wraps from 65535 to 0, the audio jumps from packet 35 to packet 0.
      auto p = packets[seq % kPackets];
      p.seq = seq;
      r.push(p);
    }
    ++seq;
    mixer.mix(out);
    benchmark::DoNotOptimize(out.data());
  }
  // Time per iteration is the cost of one 10 ms frame.
  state.counters["concealed_pct"] = 100.0 * static_cast<double>(stats->concealed.load()) /
                                    static_cast<double>(state.iterations() * friends);
}
BENCHMARK(BM_ReceiveChain)
    ->ArgNames({"friends", "loss_pct"})
    ->Args({1, 0})
    ->Args({8, 0})
    ->Args({1, 10})
    ->Args({8, 10})
    ->Unit(benchmark::kMicrosecond);

void BM_PipelineTick(benchmark::State& state) {
  const int friends = static_cast<int>(state.range(0));
  auto stats = std::make_shared<PipelineStats>();
  // The pipeline gets the producer end for its outgoing packets; the consumer end stays here to be
  // emptied in the loop.
  auto [out_prod, out_cons] = packet::make_packet_ring();
  PipelineConfig config;
  auto pipeline = pipeline::AudioPipeline::create(config, stats, std::move(out_prod), nullptr).value();
  std::vector<packet::PacketProducer> rings;
  for (int f = 0; f < friends; ++f) {
    auto [prod, cons] = packet::make_packet_ring();
    pipeline.mixer().add_friend(mixer::FriendReceiver::create(std::move(cons), JitterMode::automatic(),
                                                              nullptr, mixer::FriendKey{f + 1})
                                    .value());
    rings.push_back(std::move(prod));
  }
  pipeline.warm_up();
  std::vector<std::vector<float>> mic;
  // One second of microphone input, made beforehand so that synthesis isn't timed. Starting at
  // index 1000 puts it 10 s into the signal, past the 500 frames the friends' stream uses.
  for (int i = 0; i < 100; ++i) mic.push_back(voice_frame(i + 1000));
  std::array<float, kFrame> out{};
  std::uint16_t seq = 0;
  const auto& packets = stream();
  packet::AudioPacket sent;
  for (auto _ : state) {
    for (auto& r : rings) {
      auto p = packets[seq % kPackets];
      p.seq = seq;
      r.push(p);
    }
    if (!pipeline.tick(mic[seq % 100], out)) state.SkipWithError("tick failed");
    ++seq;
    // Emptying the ring in the same tick keeps sent packets from piling up across iterations; the
    // pops are part of the measured time.
    while (out_cons.pop(sent)) {
    }
  }
}
BENCHMARK(BM_PipelineTick)->ArgName("friends")->Arg(1)->Arg(8)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
