/*
 * Drives the pipeline at the pace of its input: a full microphone frame, or room in the output
 * ring when the input is generated. Waiting commands are taken before input is looked for, so
 * settings change only between frames. Each frame passes through the tick and an optional
 * resampler into the ring, whose fill then steers the resampling ratio under drift control. The
 * shared running flag is the loop's only exit, so a failed tick or capture resampler clears it.
 */
#include "audio/pipeline_thread.hpp"

#include <thread>

#include "audio/harness.hpp"
#include "audio/priority.hpp"
#include "base/log.hpp"
#include "platform/thread_name.hpp"

namespace zelko::audio::pipeline {

namespace {

constexpr std::string_view kTarget = "zelko_client::audio::device";
// Everything that brings work wakes the thread: captured sound, the speakers
// taking samples (synthetic feeds), a command, the stop. The limit only bounds
// a wake that never comes; a short one would be polling, and on a virtual
// machine 500 timed wake-ups a second cost several times the frames' own work.
constexpr auto kPark = std::chrono::milliseconds(20);
constexpr std::uint32_t kDriftWarmUpFrames = 200;
constexpr std::uint64_t kLongGapUs = 30000;

// Clamped at zero so that a negative difference cannot wrap to a huge unsigned gap.
std::uint64_t micros_since(std::chrono::steady_clock::time_point earlier,
                           std::chrono::steady_clock::time_point now) {
  if (now <= earlier) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(now - earlier).count());
}

}  // namespace

// At 48000 Hz this is 4320 + 1440 = 5760 samples (120 ms) with drift control and 15 * 480 = 7200
// (150 ms) without.
std::uint64_t fill_target(std::uint32_t output_rate, bool drift_control) {
  const std::uint64_t rate = output_rate;
  return drift_control ? rate * 90 / 1000 + rate * 30 / 1000 : 15 * (rate / 100);
}

// At 48000 Hz 1440 + 480 = 1920 samples, or 40 ms.
std::uint64_t warm_up_limit(std::uint32_t output_rate) {
  const std::uint64_t rate = output_rate;
  return rate * 30 / 1000 + rate / 100;
}

// The later members read parts_, not the moved-from parameter, which works because parts_ is
// declared first. The scratch buffers hold at least one sample even when a rate below 100 makes
// in_ or out_ zero.
PipelineRunner::PipelineRunner(PipelineParts parts, AudioPipeline pipeline)
    : parts_(std::move(parts)),
      pipeline_(std::move(pipeline)),
      jitter_(parts_.config.jitter.clamped()),
      out_(parts_.output_rate / 100),
      in_(parts_.input_rate / 100),
      target_(fill_target(parts_.output_rate, parts_.drift.has_value())),
      warm_limit_(warm_up_limit(parts_.output_rate)),
      warm_up_left_(parts_.drift ? kDriftWarmUpFrames : 0),
      input_frame_(kFrame, 0.0f),
      output_frame_(kFrame, 0.0f),
      in_scratch_(std::max<std::uint64_t>(in_, 1), 0.0f),
      out_scratch_(std::max<std::uint64_t>(out_, 1), 0.0f) {}

// Counts the samples in the ring plus those the device has taken but not yet played, so the figure
// does not jump with each callback.
double PipelineRunner::estimated_fill() const {
  return static_cast<double>(parts_.output.size()) + parts_.stats->backlog.read(parts_.output_rate);
}

PipelineRunner::Input PipelineRunner::next_input() {
  if (auto* mic = std::get_if<feed::Microphone>(&parts_.feed)) {
    if (!parts_.capture_resampler) {
      if (mic->ring.size() < kFrame) return Input::Park;
      mic->ring.pop_slice(input_frame_);
      return Input::Frame;
    }
    auto& rs = *parts_.capture_resampler;
    // Samples left from earlier chunks are used up before more is taken from the ring.
    if (rs.queued() >= kFrame) {
      rs.pop_exact(input_frame_, kFrame);
      return Input::Frame;
    }
    if (in_ == 0 || mic->ring.size() < in_) return Input::Park;
    mic->ring.pop_slice(std::span(in_scratch_).first(in_));
    // The engine's stall watchdog reports the silence that follows; nothing is logged here.
    if (!rs.process(std::span<const float>(in_scratch_).first(in_))) return Input::Stop;
    // One chunk may give less than a full frame; what came out stays queued for a later call.
    if (rs.queued() < kFrame) return Input::Park;
    rs.pop_exact(input_frame_, kFrame);
    return Input::Frame;
  }
  // Generated input has no clock of its own, so the output sets the pace: at 48000 Hz a frame is
  // made while the ring holds at most 6720 of 7200 samples.
  if (parts_.output.size() + out_ > target_) return Input::Park;
  std::visit(
      [this](auto& f) {
        using F = std::decay_t<decltype(f)>;
        if constexpr (std::is_same_v<F, feed::Silence>) {
          std::fill(input_frame_.begin(), input_frame_.end(), 0.0f);
        } else if constexpr (!std::is_same_v<F, feed::Microphone>) {
          f.fill(input_frame_);
        }
      },
      parts_.feed);
  return Input::Frame;
}

void PipelineRunner::write_output() {
  auto& ring = parts_.output;
  PipelineStats& stats = *parts_.stats;
  if (!parts_.playback_resampler) {
    if (ring.push_slice(output_frame_) < kFrame) add(stats.overruns);
    return;
  }
  auto& rs = *parts_.playback_resampler;
  if (!rs.process(output_frame_)) return;  // the frame is lost; the loop goes on
  if (parts_.drift) {
    // With a steered ratio the output per frame varies, so everything queued is written, in pieces
    // of at most one scratch buffer. The fixed ratio below writes whole 10 ms blocks and leaves
    // the rest queued.
    while (rs.queued() > 0) {
      const std::size_t n = rs.pop_up_to(out_scratch_, out_scratch_.size());
      if (ring.push_slice(std::span<const float>(out_scratch_).first(n)) < n) add(stats.overruns);
    }
  } else {
    while (out_ > 0 && rs.queued() >= out_) {
      rs.pop_exact(out_scratch_, out_);
      if (ring.push_slice(std::span<const float>(out_scratch_).first(out_)) < out_) add(stats.overruns);
    }
  }
}

void PipelineRunner::update_ring_figures() {
  PipelineStats& stats = *parts_.stats;
  const double rate = static_cast<double>(std::max<std::uint32_t>(parts_.output_rate, 1));
  if (parts_.drift && parts_.playback_resampler) {
    // The ratio set here applies from the next frame. A value of 1.0001 is shown as 100 ppm.
    const double r = parts_.drift->update(estimated_fill());
    parts_.playback_resampler->set_ratio_relative(r);
    stats.drift_ppm.store(static_cast<float>((r - 1.0) * 1e6), std::memory_order_relaxed);
    stats.ring_ms.store(static_cast<float>(parts_.drift->fill_average() / rate * 1000.0),
                        std::memory_order_relaxed);
  } else if (std::holds_alternative<feed::Microphone>(parts_.feed)) {
    const double m = estimated_fill() / rate * 1000.0;
    // Each frame moves the average by 1 % of the difference: from 0 towards a steady 50 ms, the
    // first step gives 0.5 ms.
    smoothed_ms_ += (m - smoothed_ms_) * 0.01;
    stats.drift_ppm.store(0.0f, std::memory_order_relaxed);
    stats.ring_ms.store(static_cast<float>(smoothed_ms_), std::memory_order_relaxed);
  }
}

void PipelineRunner::make_frame() {
  PipelineStats& stats = *parts_.stats;
  const auto now = std::chrono::steady_clock::now();
  if (previous_) {
    const std::uint64_t gap = micros_since(*previous_, now);
    // The first 200 frames, about two seconds, stay out of the gap statistics, but drift control
    // is told of their gaps too.
    if (frames_ > 199) {
      if (gap > kLongGapUs) add(stats.long_gaps);
      atomic_max(stats.max_gap_us, gap);
    }
    if (parts_.drift) parts_.drift->note_gap(gap);
  }
  if (auto r = pipeline_.tick(input_frame_, output_frame_); !r) {
    ZLOG_ERROR(kTarget, "audio pipeline failed; stopping");
    parts_.running->store(false, std::memory_order_release);
    return;
  }
  // The echo feed gets the frame even if it is dropped below.
  if (auto* echo = std::get_if<feed::EchoBack>(&parts_.feed)) echo->played(output_frame_);

  bool write = true;
  if (warm_up_left_ > 0) {
    --warm_up_left_;
    // During warm-up, frames above the limit are left out so that the fill starts low. The tick
    // has already run, so capture loses nothing, and these are not counted as drift drops.
    if (estimated_fill() > static_cast<double>(warm_limit_)) write = false;
  }
  if (write && parts_.output.size() > target_) {
    add(stats.drift_drops);
    write = false;
  }
  if (write) write_output();
  update_ring_figures();
  // The time is from before the tick, so gaps run from start to start and include the processing.
  previous_ = now;
  ++frames_;
}

void PipelineRunner::run() {
  auto& running = *parts_.running;
  while (running.load(std::memory_order_acquire)) {
    auto [state, command] = parts_.commands.try_recv();
    // Going back to the top checks the running flag between commands, so a long queue cannot delay
    // a stop. Without a command the loop goes on to the input.
    if (state == RecvState::Value) {
      apply_command(pipeline_, std::move(*command), jitter_);
      continue;
    }
    switch (next_input()) {
      case Input::Frame:
        make_frame();
        break;
      case Input::Park:
        parts_.parker->park_for(kPark);
        break;
      case Input::Stop:
        running.store(false, std::memory_order_release);
        break;
    }
  }
}

void pipeline_thread(PipelineParts parts, ReadySender ready) {
  platform::set_thread_name("zelko-audio-pipeline");
  priority::MmcssGuard guard = priority::raise_audio_thread();
  auto built = parts.outgoing
                   ? AudioPipeline::create(parts.config, parts.stats, std::move(parts.outgoing->ring),
                                           std::move(parts.outgoing->wake))
                   : AudioPipeline::create_monitor(parts.config, parts.stats);
  if (!built) {
    ready.set_value(std::unexpected(built.error()));
    return;
  }
  built->warm_up();

  std::optional<std::thread> recorder;
  if (parts.files && parts.files->mix_file()) {
    auto [producer, consumer] = make_ring<float>(harness::kMixRingSamples);
    built->mixer().set_mix_ring(std::move(producer));
    try {
      // Files and flag are copied here because parts is moved into the runner later.
      recorder.emplace(
          [consumer = std::move(consumer), files = parts.files, running = parts.running]() mutable {
            platform::set_thread_name("zelko-mix-recorder");
            files->run_recorder(std::move(consumer), std::move(running));
          });
    } catch (const std::system_error&) {
      built->mixer().set_mix_ring(RingProducer<float>());  // the call goes on without the mix file
    }
  }

  // Reported only after the warm-up and the recorder setup, so the opener does not see a pipeline
  // that is still being built.
  ready.set_value(PipelineReady{guard.holds_task(), guard.task_index()});
  {
    // The block destroys the runner, and with it the pipeline and its end of the mix ring, before
    // the join. The runner returns only once the flag shared with the recorder is clear.
    PipelineRunner runner(std::move(parts), std::move(*built));
    runner.run();
  }
  guard = priority::MmcssGuard();
  if (recorder) recorder->join();
}

}  // namespace zelko::audio::pipeline
