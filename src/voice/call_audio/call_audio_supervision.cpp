// The supervision of the open pipeline, as CallAudio runs it: the supervisor judges, and the
// devices it finds lost, stalled or moved are reopened here.
#include "base/log.hpp"
#include "voice/call_audio/call_audio.hpp"
#include "voice/records/engine_log.hpp"
#include "voice/supervision/supervision_report.hpp"

namespace zelko::voice::engine {

void CallAudio::tick_50ms() {
  if (!audio_) return;
  const TickSettings settings{settings_.muted, settings_.deafened, owners_.call, settings_.echo_guard};
  supervisor_.tick_50ms(audio_->pipeline->stats(), settings, clock_());
}

// Checks go from plain loss to stall to moved defaults, and each may reopen the devices. A reopen
// can fail and leave audio_ empty, so audio_ is tested again after each one before it is used.
void CallAudio::second() {
  const Instant now = clock_();
  link_audio_.remember_gains();
  supervisor_.check_turn();
  if (!audio_) return;

  if (services_.dev_audio_loss) services_.dev_audio_loss(audio_->pipeline->stats(), now);
  // The exchange reads and clears the count in one step, so several losses noted since the last
  // pass lead to one reopen.
  if (audio_->pipeline->stats().device_lost.exchange(0, std::memory_order_relaxed) != 0) on_audio_lost();
  if (!audio_) return;

  audio::PipelineStats& p = audio_->pipeline->stats();
  // Added before the judgement below, so the counters it is given already hold this second's
  // overruns.
  if (const std::uint64_t xruns = services_.dev_xruns ? services_.dev_xruns() : 0; xruns != 0) {
    audio::add(p.capture_xruns, xruns);
    audio::add(p.stream_errors, xruns);
  }
  // A copy: a reopen below replaces the record.
  const audio::AudioSource source = audio_->config.source;
  const auto stalled =
      supervisor_.judge(p, *audio_->stalls, source, settings_.muted || settings_.deafened, now);
  if (stalled) {
    emit(report_stall(*stalled));
    on_audio_lost();
    if (!audio_) return;
  }

  // Stays empty when the service is absent or gives no ids, which differs from known defaults that
  // have no device.
  std::optional<DefaultDevices> defaults;
  if (services_.default_ids) {
    if (auto ids = services_.default_ids()) defaults = DefaultDevices{ids->input, ids->output};
  }
  const auto& devices = audio_->pipeline->devices();
  const DevicesInUse in_use{
      audio_->config.input_device.has_value(), audio_->config.output_device.has_value(),
      std::holds_alternative<audio::AudioSource::Microphone>(audio_->config.source.value), devices.input_id,
      devices.output_id};
  if (const DevicesMoved moved = devices_moved(in_use, defaults); moved.any()) {
    report_devices_moved(moved);
    on_audio_lost();
    if (!audio_) return;
  }
  if (speakers_only_wanted_ && new_default_microphone(default_mic_seen_, defaults)) {
    report_new_default_microphone();
    mic_retry_at_ = now;
  }
  // The counters are fetched afresh because p refers to the pipeline that a reopen above may have
  // replaced.
  supervisor_.echo_figures(audio_->pipeline->stats(), settings_.echo_guard);
}

}  // namespace zelko::voice::engine
