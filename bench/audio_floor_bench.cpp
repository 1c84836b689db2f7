// The floor of a call's CPU: the capture and receive chains of this build, as
// the call runs them (every stage on, the app's settings), one tick per 10 ms
// on its own deadline for a whole call's length. The microphone hears the
// voiced talker of a call run with `--talk`; each friend sends one 10 ms Opus
// packet of its own talker per tick. Prints one line that the call benchmark
// reads:
//   floor friends=1 seconds=20 cpu_s=0.95 ctx_per_frame=1.00 late_ticks=0 sent=2000 concealed=0
// Usage: audio_floor_bench [--seconds 20] [--friends 1]
#include <sys/resource.h>
#include <time.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "audio/input_feed.hpp"
#include "audio/opus_codec.hpp"
#include "audio/packet.hpp"
#include "audio/pipeline.hpp"

namespace {

using namespace zelko::audio;
constexpr std::size_t kFrame = 480;
constexpr int kStreamPackets = 500;  // 5 s, looped

// What zelko-call runs on a call with its default options.
PipelineConfig call_config() {
  PipelineConfig p;
  p.gate = Gate::open();
  p.bitrate = 64000;
  p.jitter = JitterMode::automatic();
  p.tuning = Tuning{-20.0f, 12.0f, 6.0f, -1.0f, -34.0f, 350.0f};
  p.leveling = Leveling::Off;
  return p;
}

std::vector<packet::AudioPacket> friend_stream(float talker_hz) {
  auto enc = opus::Encoder::create(64000);
  if (!enc) {
    std::fprintf(stderr, "no Opus encoder\n");
    std::exit(1);
  }
  feed::Talker talker(talker_hz, true);
  std::vector<float> frame(kFrame);
  std::array<std::uint8_t, opus::kMaxPacketBytes> buf{};
  std::vector<packet::AudioPacket> v;
  for (int i = 0; i < kStreamPackets; ++i) {
    talker.fill(frame);
    const auto len = enc->encode(frame, buf);
    if (!len) {
      std::fprintf(stderr, "encode failed\n");
      std::exit(1);
    }
    v.push_back(packet::AudioPacket::make(static_cast<std::uint16_t>(i), std::span(buf.data(), *len)));
  }
  return v;
}

double thread_cpu_s() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

long context_switches() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return u.ru_nvcsw + u.ru_nivcsw;
}

void advance(timespec& t) {
  t.tv_nsec += 10'000'000;
  if (t.tv_nsec >= 1'000'000'000) {
    t.tv_nsec -= 1'000'000'000;
    ++t.tv_sec;
  }
}

bool before(const timespec& a, const timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 20;
  int friends = 1;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--seconds") == 0) {
      seconds = std::atoi(argv[i + 1]);
    } else if (std::strcmp(argv[i], "--friends") == 0) {
      friends = std::atoi(argv[i + 1]);
    } else {
      std::fprintf(stderr, "usage: %s [--seconds N] [--friends N]\n", argv[0]);
      return 2;
    }
  }
  if (seconds < 1 || friends < 1 || friends > 16) {
    std::fprintf(stderr, "--seconds must be at least 1, --friends 1 to 16\n");
    return 2;
  }

  auto stats = std::make_shared<PipelineStats>();
  auto [outgoing, sent] = packet::make_packet_ring();
  auto created = pipeline::AudioPipeline::create(call_config(), stats, std::move(outgoing), [] {});
  if (!created) {
    std::fprintf(stderr, "no pipeline\n");
    return 1;
  }
  auto& p = *created;
  std::vector<packet::PacketProducer> rings;
  std::vector<std::vector<packet::AudioPacket>> streams;
  for (int f = 0; f < friends; ++f) {
    auto [prod, cons] = packet::make_packet_ring();
    auto receiver = mixer::FriendReceiver::create(std::move(cons), JitterMode::automatic(), nullptr,
                                                  mixer::FriendKey{f + 1});
    if (!receiver) {
      std::fprintf(stderr, "no friend receiver\n");
      return 1;
    }
    p.mixer().add_friend(std::move(*receiver));
    rings.push_back(std::move(prod));
    streams.push_back(friend_stream(220.0f + 40.0f * static_cast<float>(f)));
  }
  p.warm_up();

  feed::Talker talker(180.0f, true);
  std::vector<float> mic(kFrame), out(kFrame);
  packet::AudioPacket drop;
  const int frames = seconds * 100;
  int late = 0;
  timespec next{};
  clock_gettime(CLOCK_MONOTONIC, &next);
  const double cpu_start = thread_cpu_s();
  const long ctx_start = context_switches();
  for (int i = 0; i < frames; ++i) {
    const auto seq = static_cast<std::uint16_t>(i);
    for (int f = 0; f < friends; ++f) {
      auto packet = streams[f][i % kStreamPackets];
      packet.seq = seq;
      rings[f].push(packet);
    }
    talker.fill(mic);
    if (!p.tick(mic, out)) {
      std::fprintf(stderr, "tick failed\n");
      return 1;
    }
    while (sent.pop(drop)) {
    }
    advance(next);
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (before(next, now)) ++late;
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
  }
  const double cpu = thread_cpu_s() - cpu_start;
  const long ctx = context_switches() - ctx_start;
  // Packets sent and frames concealed show that both chains did their whole work.
  std::printf(
      "floor friends=%d seconds=%d cpu_s=%.3f ctx_per_frame=%.2f late_ticks=%d sent=%llu concealed=%llu\n",
      friends, seconds, cpu, static_cast<double>(ctx) / frames, late,
      static_cast<unsigned long long>(stats->packets_sent.load()),
      static_cast<unsigned long long>(stats->concealed.load()));
  return 0;
}
