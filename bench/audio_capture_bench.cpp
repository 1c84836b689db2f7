// Cost of the capture chain per 10 ms frame, and our echo canceller (with its
// residual suppressor) against the packaged comparator on the same rooms: echo
// removed in dB and cost per frame for each.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

#include "../tests/audio/synthetic_room.hpp"
#include "audio/aec.hpp"
#include "audio/capture.hpp"
#include "audio/dynamics.hpp"
#include "audio/echo_detector.hpp"
#include "audio/residual.hpp"

#ifdef ZELKO_HAVE_COMPARATOR
#include <webrtc/modules/audio_processing/include/audio_processing.h>
#endif

namespace {

using namespace zelko::audio;
using testing::kFrame;

// One test signal pair: far is what the loudspeaker plays and mic is what comes back from the
// room. Both are whole recordings, and frames() drops any incomplete last frame.
struct Scene {
  const char* name;
  double delay_ms;
  bool speech;
  std::vector<float> far;
  std::vector<float> mic;
  std::size_t frames() const { return far.size() / kFrame; }
};

// Echo removed is measured over two spans: while the filters are still settling
// (2 to 6 s after the far end starts) and once they have (6 to 12 s).
constexpr double kSeconds = 12.0;
constexpr double kSettlingFrom = 2.0;
constexpr double kSettledFrom = 6.0;

// The mic gets no near-end talker, only echo and a faint noise floor, so echo_removed can read the
// drop in energy as echo removed.
Scene make_scene(const char* name, double delay_ms, bool speech) {
  Scene s{name, delay_ms, speech, {}, {}};
  if (speech) {
    s.far = testing::speech_like(kSeconds, 11, 120.0, -18.0);
    testing::gate_bursts(s.far, 300, 200);
  } else {
    s.far = testing::white_noise(kSeconds, 11, -20.0);
  }
  // The heading in print_echo_table spells out the 60 ms tail and the 10 dB loss as plain text, so
  // a change here needs the same change there.
  const auto echo = testing::Room::make(delay_ms, 60, -10, 21).apply(s.far);
  s.mic = testing::mix(echo, testing::white_noise(kSeconds, 31, -75.0));
  return s;
}

// Built once on the first call and then shared, so the table and the benchmarks hear the same
// samples. The order matters: the benchmarks pick index 4, the speech bursts at 120 ms.
const std::vector<Scene>& scenes() {
  static const std::vector<Scene> all = [] {
    std::vector<Scene> v;
    v.push_back(make_scene("noise, 50 ms", 50, false));
    v.push_back(make_scene("noise, 120 ms", 120, false));
    v.push_back(make_scene("noise, 200 ms", 200, false));
    v.push_back(make_scene("speech bursts, 50 ms", 50, true));
    v.push_back(make_scene("speech bursts, 120 ms", 120, true));
    v.push_back(make_scene("speech bursts, 200 ms", 200, true));
    return v;
  }();
  return all;
}

// Our echo stages as the capture chain runs them.
class Ours {
 public:
  explicit Ours(simd::Isa isa = simd::best())
      : aec_(std::make_unique<aec::EchoCanceller>(isa)),
        res_(std::make_unique<residual::ResidualSuppressor>(isa)) {}

  // Works in place on one frame of exactly kFrame samples, the size of pre_. The far end goes in
  // before the microphone so that the canceller has its reference when process runs.
  void frame(std::span<const float> far, std::span<float> work) {
    detector_.push_far(dynamics::level_meter(far));
    aec_->push_reference(far);
    std::copy(work.begin(), work.end(), pre_.begin());
    aec_->process(work);
    // A change of the foreground filter's validity, either way, resets the suppressor, so it
    // carries nothing over from before the change. While the filter is not valid, the canceller's
    // output passes on without suppression.
    if (aec_->foreground_valid() != active_) {
      res_->reset();
      active_ = aec_->foreground_valid();
    }
    if (active_) {
      // pre_ held the untouched microphone and now becomes what the canceller took off: a sample
      // of 0.5 that came out as 0.1 leaves 0.4.
      for (std::size_t i = 0; i < kFrame; ++i) pre_[i] -= work[i];
      res_->process(work, pre_, detector_.echo_only(), aec_->far_end_active());
    }
    // Runs last so that the detector hears the finished output. The echo_only() verdict used above
    // therefore rests on the output of earlier frames.
    detector_.process(dynamics::level_meter(work));
  }

 private:
  std::unique_ptr<aec::EchoCanceller> aec_;
  std::unique_ptr<residual::ResidualSuppressor> res_;
  echo::EchoDetector detector_{false};
  std::array<float, kFrame> pre_{};
  bool active_ = false;
};

#ifdef ZELKO_HAVE_COMPARATOR
// The comparator's echo canceller alone (its own suppressor included), told the
// true bulk delay and allowed its extended filter and delay estimation.
class Comparator {
 public:
  explicit Comparator(double delay_ms) : delay_ms_(static_cast<int>(delay_ms)) {
    webrtc::Config config;
    // The config takes ownership of both objects, so they are not deleted here.
    config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(true));
    config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(true));
    apm_.reset(webrtc::AudioProcessing::Create(config));
    apm_->high_pass_filter()->Enable(false);
    apm_->noise_suppression()->Enable(false);
    apm_->gain_control()->Enable(false);
    apm_->echo_cancellation()->enable_drift_compensation(false);
    apm_->echo_cancellation()->set_suppression_level(webrtc::EchoCancellation::kModerateSuppression);
    apm_->echo_cancellation()->Enable(true);
  }
  void frame(std::span<const float> far, std::span<float> work) {
    const webrtc::StreamConfig cfg(48000, 1);
    const float* rsrc[] = {far.data()};
    float* rdst[] = {rev_.data()};
    apm_->ProcessReverseStream(rsrc, cfg, cfg, rdst);
    // The library wants the delay set again before each ProcessStream call while echo cancellation
    // is on.
    apm_->set_stream_delay_ms(delay_ms_);
    const float* src[] = {work.data()};
    float* dst[] = {work.data()};
    apm_->ProcessStream(src, cfg, cfg, dst);
  }

 private:
  std::unique_ptr<webrtc::AudioProcessing> apm_;
  // Receives the processed far end, which nothing reads.
  std::array<float, kFrame> rev_{};
  int delay_ms_;
};
#endif

struct EchoRemoved {
  double settling_db;
  double settled_db;
};

// Pass a newly made canceller: the spans count from the start of the scene, and one that has
// already adapted would blur settling with settled.
template <class Canceller>
EchoRemoved echo_removed(const Scene& s, Canceller& c) {
  double in[2] = {0, 0};
  double out[2] = {0, 0};
  std::vector<float> work(kFrame);
  for (std::size_t f = 0; f < s.frames(); ++f) {
    std::copy_n(s.mic.begin() + f * kFrame, kFrame, work.begin());
    c.frame(std::span(s.far).subspan(f * kFrame, kFrame), work);
    const std::size_t at = f * kFrame;
    if (at < testing::samples_of(kSettlingFrom)) continue;
    // With 10 ms frames, frames 0 to 199 are left out, 200 to 599 count as settling (index 0) and
    // 600 onwards as settled (index 1).
    const int span = at < testing::samples_of(kSettledFrom) ? 0 : 1;
    for (std::size_t i = 0; i < kFrame; ++i) {
      in[span] += double(s.mic[at + i]) * s.mic[at + i];
      out[span] += double(work[i]) * work[i];
    }
  }
  // An energy ratio, so 100 in against 1 out gives 20 dB, and a negative figure means that the
  // output is louder than the input. The floor of 1e-30 keeps the division finite when the output
  // is pure silence.
  auto db = [](double a, double b) { return 10.0 * std::log10(a / std::max(b, 1e-30)); };
  return {db(in[0], out[0]), db(in[1], out[1])};
}

void print_echo_table() {
  std::printf(
      "Echo removed (synthetic rooms, 60 ms tail, 10 dB path loss), %.0f-%.0f s and %.0f-%.0f s after the "
      "far end starts:\n",
      kSettlingFrom, kSettledFrom, kSettledFrom, kSeconds);
  std::printf("  %-24s %20s %20s\n", "", "settling", "settled");
  std::printf("  %-24s %8s %11s %8s %11s\n", "room", "ours", "comparator", "ours", "comparator");
  for (const Scene& s : scenes()) {
    // Made anew for each room, so nothing learnt in one helps in the next.
    Ours ours;
    const EchoRemoved a = echo_removed(s, ours);
#ifdef ZELKO_HAVE_COMPARATOR
    Comparator cmp(s.delay_ms);
    const EchoRemoved b = echo_removed(s, cmp);
    std::printf("  %-24s %5.1f dB %8.1f dB %5.1f dB %8.1f dB\n", s.name, a.settling_db, b.settling_db,
                a.settled_db, b.settled_db);
#else
    // The word takes 11 columns, as "%8.1f dB" does in the other branch, so the heading fits both.
    std::printf("  %-24s %5.1f dB %11s %5.1f dB %11s\n", s.name, a.settling_db, "absent", a.settled_db,
                "absent");
#endif
  }
}

// Times run on one scene, played round and round for as many frames as the library asks. Far end
// and microphone wrap together and stay aligned, but the canceller keeps its state across the
// jump.
template <class Run>
void per_frame(benchmark::State& state, const Scene& s, Run run) {
  std::vector<float> work(kFrame);
  std::size_t f = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    // The callbacks overwrite work, so each frame needs a new copy of the microphone; the copy is
    // part of the measured time.
    std::copy_n(s.mic.begin() + f * kFrame, kFrame, work.begin());
    run(std::span<const float>(s.far).subspan(f * kFrame, kFrame), std::span<float>(work));
    benchmark::DoNotOptimize(work.data());
    f = (f + 1) % s.frames();
  }
  // Share of one core: time per frame over the frame's 10 ms.
  const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
  if (state.iterations() > 0) {
    // For example, 50 us per frame is 0.00005 / 0.010 * 100 = 0.5 percent.
    state.counters["realtime_pct"] = spent.count() / static_cast<double>(state.iterations()) / 0.010 * 100.0;
  }
}

void BM_CaptureChainAllStages(benchmark::State& state) {
  const Scene& s = scenes()[4];
  // Denoise, automatic gain, light compressor, echo guard and canceller on; the
  // gate open so that every frame is encoded (the dearest case).
  PipelineConfig config;
  auto cp = capture::CaptureProcessor::create(config, std::make_shared<PipelineStats>());
  if (!cp) {
    state.SkipWithError("no encoder");
    return;
  }
  auto [tap, tap_rx] = debugtap::make_tap_ring();
  auto [note, note_rx] = zelko::make_ring<float>(96000);
  cp->set_debug_tap(std::move(tap));
  cp->set_voice_note_tap(std::move(note));
  cp->set_input_gain(1.5f);
  debugtap::TapRecord record;
  std::vector<float> drain(kFrame);
  per_frame(state, s, [&](std::span<const float> far, std::span<float> mic) {
    cp->push_far_end(far);
    auto r = cp->process(mic);
    benchmark::DoNotOptimize(r);
    // Both taps are emptied as they fill, one record and one frame per tick, and this small cost
    // is counted too.
    tap_rx.pop(record);
    note_rx.pop_slice(drain);
  });
}
BENCHMARK(BM_CaptureChainAllStages)->Unit(benchmark::kMicrosecond);

// Argument: the build, 0 baseline, 1 AVX2, 2 AVX-512 (each one this CPU runs).
void BM_OurEchoCanceller(benchmark::State& state) {
  const Scene& s = scenes()[4];
  Ours ours(static_cast<simd::Isa>(state.range(0)));
  per_frame(state, s, [&](std::span<const float> far, std::span<float> mic) { ours.frame(far, mic); });
  // The timed canceller has run for a number of frames the library chose. A new one starts
  // unadapted at frame 0, so its figures are measured as in the table, and outside the timed loop.
  Ours fresh;
  const EchoRemoved r = echo_removed(s, fresh);
  state.counters["echo_removed_db"] = r.settling_db;
  state.counters["settled_db"] = r.settled_db;
}
// The range includes both ends, so it stops at the best build this CPU runs.
BENCHMARK(BM_OurEchoCanceller)
    ->Unit(benchmark::kMicrosecond)
    ->ArgName("isa")
    ->DenseRange(0, static_cast<int>(simd::best()));

#ifdef ZELKO_HAVE_COMPARATOR
void BM_ComparatorEchoCanceller(benchmark::State& state) {
  const Scene& s = scenes()[4];
  Comparator cmp(s.delay_ms);
  per_frame(state, s, [&](std::span<const float> far, std::span<float> mic) { cmp.frame(far, mic); });
  // As for our canceller, the echo figures come from an instance that has not been through the
  // timed loop.
  Comparator fresh(s.delay_ms);
  const EchoRemoved r = echo_removed(s, fresh);
  state.counters["echo_removed_db"] = r.settling_db;
  state.counters["settled_db"] = r.settled_db;
}
BENCHMARK(BM_ComparatorEchoCanceller)->Unit(benchmark::kMicrosecond);
#endif

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Initialize has removed the flags it knows, so a mistyped one ends the program here, before the
  // slow table. The table is printed whichever benchmarks are selected.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  print_echo_table();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
