#pragma once
// The supervision of the open pipeline: the 50 ms tick (speaking, meter, echo guard) and the
// audio half of the once-a-second tick (TURN trouble, health, the stall watchdog, glitch logs,
// echo figures and the AudioStats snapshot), with what they remember from tick to tick. It acts
// on no device: what it finds about the devices goes back to the caller. Engine thread only.
#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <utility>

#include "audio/pipeline_stats.hpp"
#include "base/thread_owner.hpp"
#include "voice/audio_control/alerts.hpp"
#include "voice/audio_control/pipeline_port.hpp"
#include "voice/call_audio/link_audio.hpp"
#include "voice/media/send_thread.hpp"
#include "voice/records/ids.hpp"
#include "voice/supervision/health.hpp"
#include "voice/supervision/supervision.hpp"

namespace zelko::voice::engine {

class AudioSupervisor {
 public:
  AudioSupervisor(LinkAudio& links, const AudioServices& services);

  void set_meter(bool on) { tick_.meter_on = on; }
  void set_tuning(float speak_threshold_dbfs, float speak_hold_ms) {
    set_speech_tuning(tick_, speak_threshold_dbfs, speak_hold_ms);
  }

  void tick_50ms(const audio::PipelineStats& p, const TickSettings& settings, Instant now);
  // The relay's timeouts since the last look; TURN trouble is said when they pile up.
  void check_turn();
  // The second's judgement of an open pipeline, after its lost-device check: the AudioStats
  // snapshot, health, glitches; the watchdog's stall, if the devices stalled.
  std::optional<std::string_view> judge(audio::PipelineStats& p, const SendStalls& stalls,
                                        const audio::AudioSource& source, bool quiet, Instant now);
  // The snapshot alone, between seconds: the capture pause it shows still goes to the next judgement.
  void report_stats(const audio::PipelineStats& p, const SendStalls& stalls);
  // The echo figures the second logs and reports.
  void echo_figures(const audio::PipelineStats& p, bool echo_guard);

  // The call ended: our own speaking ends with it.
  void call_ended();
  // The pipeline closed: the hint, speaking, the echo guard and figures start afresh.
  void pipeline_closed();

 private:
  void emit(EngineEvent event) { links_.emit(std::move(event)); }

  LinkAudio& links_;
  const AudioServices& services_;
  std::uint64_t turn_timeouts_seen_ = 0;
  TickState tick_;
  std::map<UserId, SpeechState> friend_speech_;
  health::HealthState health_;
  health::WatchdogState watchdog_;
  std::optional<GlitchBaseline> glitch_baseline_;
  GlitchWindow mic_glitches_;
  GlitchWindow speaker_glitches_;
  EchoCancelReporter echo_cancel_;
  ThreadOwner owner_;  // the engine thread, bound at the first call
};

}  // namespace zelko::voice::engine
