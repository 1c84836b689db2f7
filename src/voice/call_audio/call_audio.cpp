// The supervision of the open pipeline, as the engine runs it: the supervisor judges, and the
// devices it finds lost, stalled or moved the session reopens.
#include "voice/call_audio/call_audio.hpp"

#include "base/log.hpp"
#include "voice/records/engine_log.hpp"
#include "voice/supervision/supervision_report.hpp"

namespace zelko::voice::engine {

// The supervisor and session are given the services_ member, not the parameter, which has been
// moved from by then. They keep using it, so services_ has to be declared before them.
CallAudio::CallAudio(PeerLinks& links, NoticeSender notices, AudioServices services, ClockFn clock)
    : services_(std::move(services)),
      clock_(std::move(clock)),
      link_audio_(links),
      supervisor_(link_audio_, services_),
      session_(link_audio_, supervisor_, std::move(notices), services_, clock_) {}

bool CallAudio::handle_command(EngineCommand& command) {
  ZELKO_ASSERT_OWNER(owner_);
  // The meter is the supervisor's alone; the speech tuning is a setting the supervisor follows.
  if (auto* c = std::get_if<command::SetMeter>(&command)) {
    supervisor_.set_meter(c->on);
    return true;
  }
  // The session goes first because it stores the new tuning; the supervisor is then given the
  // values from the settings, not from the command.
  if (!session_.handle_command(command)) return false;
  if (std::holds_alternative<command::SetTuning>(command)) {
    const audio::Tuning& tuning = session_.settings().tuning;
    supervisor_.set_tuning(tuning.speak_threshold_dbfs, tuning.speak_hold_ms);
  }
  return true;
}

void CallAudio::tick_50ms() {
  ZELKO_ASSERT_OWNER(owner_);
  // Without an open pipeline there are no figures to judge, so the tick is skipped. The settings
  // are gathered anew each time and a change takes effect at the next tick.
  const OpenedAudio* audio = session_.opened();
  if (!audio) return;
  const AudioSettings& s = session_.settings();
  const TickSettings settings{s.muted, s.deafened, session_.owners().call, s.echo_guard};
  supervisor_.tick_50ms(audio->pipeline->stats(), settings, clock_());
}

void CallAudio::report_stats() {
  ZELKO_ASSERT_OWNER(owner_);
  if (const OpenedAudio* audio = session_.opened())
    supervisor_.report_stats(audio->pipeline->stats(), *audio->stalls);
}

// Checks run in the order lost, stalled, moved, and each may have the session reopen the devices.
// If no audio is open after that, the rest of the second is dropped. Gains and TURN trouble come
// before the first return, so they are handled with the audio closed too.
void CallAudio::second() {
  ZELKO_ASSERT_OWNER(owner_);
  const Instant now = clock_();
  link_audio_.remember_gains();
  supervisor_.check_turn();
  // Each reopen below replaces the record, so it is looked up again after one.
  const OpenedAudio* audio = session_.opened();
  if (!audio) return;

  if (services_.dev_audio_loss) services_.dev_audio_loss(audio->pipeline->stats(), now);
  // The exchange clears the mark as it reads it, so one loss leads to one reopen.
  if (audio->pipeline->stats().device_lost.exchange(0, std::memory_order_relaxed) != 0) {
    session_.on_audio_lost();
    if (!(audio = session_.opened())) return;
  }

  audio::PipelineStats& p = audio->pipeline->stats();
  // Added before the judgement so that this second's snapshot shows them: a value of 5 raises both
  // counters by 5.
  if (const std::uint64_t xruns = services_.dev_xruns ? services_.dev_xruns() : 0; xruns != 0) {
    audio::add(p.capture_xruns, xruns);
    audio::add(p.stream_errors, xruns);
  }
  const AudioSettings& settings = session_.settings();
  const auto stalled =
      supervisor_.judge(p, *audio->stalls, audio->config.source, settings.muted || settings.deafened, now);
  if (stalled) {
    link_audio_.emit(report_stall(*stalled));
    session_.on_audio_lost();
    if (!(audio = session_.opened())) return;
  }

  // Stays empty when the query fails, which tells the checks below that the defaults are unknown,
  // not that they changed.
  std::optional<DefaultDevices> defaults;
  if (services_.default_ids) {
    if (auto ids = services_.default_ids()) defaults = DefaultDevices{ids->input, ids->output};
  }
  const auto& devices = audio->pipeline->devices();
  // The two flags say whether the configuration names a device, and the ids are those of the
  // devices actually opened.
  const DevicesInUse in_use{
      audio->config.input_device.has_value(), audio->config.output_device.has_value(),
      std::holds_alternative<audio::AudioSource::Microphone>(audio->config.source.value), devices.input_id,
      devices.output_id};
  if (const DevicesMoved moved = devices_moved(in_use, defaults); moved.any()) {
    report_devices_moved(moved);
    session_.on_audio_lost();
    if (!(audio = session_.opened())) return;
  }
  session_.watch_default_microphone(defaults, now);
  // The figures are looked up through audio again because p belongs to the pipeline from before a
  // possible reopen.
  supervisor_.echo_figures(audio->pipeline->stats(), settings.echo_guard);
}

}  // namespace zelko::voice::engine
