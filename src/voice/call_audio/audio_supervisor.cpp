/*
 * Turns the open pipeline's counters into events and log reports, and remembers between calls what
 * was last said so that changes can be told. The 50 ms tick handles the meter, speaking and the
 * echo guard; judge takes the slower look at health, stalls and glitches. A stall is only
 * returned, leaving the reopening to the caller. When the pipeline closes, pipeline_closed
 * withdraws the states still shown as active.
 */
#include "voice/call_audio/audio_supervisor.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "voice/call_audio/foreground_app.hpp"
#include "voice/records/engine_log.hpp"
#include "voice/supervision/supervision_report.hpp"

namespace zelko::voice::engine {
namespace {

std::uint64_t load(const audio::Counter& c) { return c.load(std::memory_order_relaxed); }

// Each counter is read on its own with relaxed order, so the figures may lie a moment apart. The
// capture pause is passed in because one caller clears the counter on reading and the other must
// not.
AudioStats snapshot(const audio::PipelineStats& p, const SendStalls& stalls, std::uint64_t capture_pause_us) {
  AudioStats s;
  s.frames = load(p.frames);
  s.underruns = load(p.underruns);
  s.overruns = load(p.overruns);
  s.late_frames = load(p.late_frames);
  s.long_gaps = load(p.long_gaps);
  s.capture_xruns = load(p.capture_xruns);
  s.output_xruns = load(p.output_xruns);
  s.stream_errors = load(p.stream_errors);
  s.max_process_us = load(p.max_process_us);
  s.max_gap_us = load(p.max_gap_us);
  s.packets_sent = load(p.packets_sent);
  s.send_drops = load(p.send_drops);
  s.bytes_encoded = load(p.bytes_encoded);
  s.peers = load(p.peers);
  s.concealed = load(p.concealed);
  s.drift_drops = load(p.drift_drops);
  s.max_capture_pause_us = capture_pause_us;
  s.exact_silent_frames = load(p.silent_frames);
  s.clipped_samples = load(p.clipped_samples);
  s.capture_callbacks = load(p.capture_callbacks);
  s.render_callbacks = load(p.render_callbacks);
  s.echo_leaking = p.leaking.load(std::memory_order_relaxed) != 0;
  s.send_stalls = stalls.stalls.load(std::memory_order_relaxed);
  s.max_send_stall_us = stalls.longest_stall_us.load(std::memory_order_relaxed);
  s.drift_ppm = p.drift_ppm.load(std::memory_order_relaxed);
  s.ring_ms = p.ring_ms.load(std::memory_order_relaxed);
  return s;
}

}  // namespace

AudioSupervisor::AudioSupervisor(LinkAudio& links, const AudioServices& services)
    : links_(links), services_(services) {
  // The count covers the whole process, so it starts from the present value and earlier timeouts
  // are not held against this engine.
  if (services_.turn_timeouts) turn_timeouts_seen_ = services_.turn_timeouts();
}

void AudioSupervisor::tick_50ms(const audio::PipelineStats& p, const TickSettings& settings, Instant now) {
  ZELKO_ASSERT_OWNER(owner_);
  PipelineFigures figures;
  figures.mic_level = p.capture_peak.load(std::memory_order_relaxed);
  figures.voice = p.voice_probability.load(std::memory_order_relaxed);
  figures.agc_db = p.agc_gain_db.load(std::memory_order_relaxed);
  figures.leaking = p.leaking.load(std::memory_order_relaxed) != 0;
  figures.lag_ms = p.echo_lag_ms.load(std::memory_order_relaxed);
  figures.r = p.echo_r.load(std::memory_order_relaxed);
  figures.duck_db = p.duck_db.load(std::memory_order_relaxed);

  std::vector<FriendSpeech> friends;
  std::map<UserId, SpeechState> kept;
  std::map<UserId, FriendHearing> heard;
  for (const FriendHearing& h : links_.hearing()) {
    // Only friends the links still list are carried over, and a new one gets a default state. With
    // A and B remembered and B and C listed, B keeps its state, C starts fresh and A is forgotten.
    kept[h.user] = friend_speech_[h.user];
    heard[h.user] = h;
  }
  friend_speech_ = std::move(kept);
  // The entries point into friend_speech_, so they are made after the map has been replaced, and
  // the map must not lose entries until the tick below has returned.
  for (auto& [user, speech] : friend_speech_)
    friends.push_back({user, heard[user].connected, heard[user].level, &speech});
  TickReports reports = engine::tick_50ms(tick_, figures, settings, friends, now);
  if (reports.meter) emit(reports.meter->event());
  if (reports.echo_guard) {
    ZLOG_DEBUG(kTarget, "echo guard", log::field("leaking", reports.echo_guard->leaking),
               log::field("lag_ms", reports.echo_guard->lag_ms),
               log::field("r", fmt::format("{:.2f}", reports.echo_guard->r)));
    emit(event::EchoGuard{reports.echo_guard->lag_ms, reports.echo_guard->leaking});
  }
  if (reports.own_speaking) emit(event::Speaking{std::nullopt, *reports.own_speaking});
  // The links learn the new state before the event goes out. An event without a user, as above,
  // means our own speech.
  for (auto [user, speaking] : reports.friends_speaking) {
    links_.set_speaking(user, speaking);
    emit(event::Speaking{user, speaking});
  }
}

void AudioSupervisor::check_turn() {
  ZELKO_ASSERT_OWNER(owner_);
  if (services_.turn_timeouts && turn_trouble(turn_timeouts_seen_, services_.turn_timeouts()))
    emit(report_turn_trouble());
}

std::optional<std::string_view> AudioSupervisor::judge(audio::PipelineStats& p, const SendStalls& stalls,
                                                       const audio::AudioSource& source, bool quiet,
                                                       Instant now) {
  ZELKO_ASSERT_OWNER(owner_);
  // Reading and clearing in one atomic step loses no pause recorded in between. If the longest gap
  // was 30000 us, this judgement gets 30000 and the next one counts from 0.
  const std::uint64_t pause_us = p.max_capture_gap_us.exchange(0, std::memory_order_relaxed);
  if (auto ms = capture_pause_ms(pause_us)) report_capture_pause(*ms);

  AudioStats stats = snapshot(p, stalls, pause_us);
  // The fault is applied before the event is sent, so the reported snapshot and the health check
  // see the same figures.
  const bool faked = services_.dev_mic_fault && services_.dev_mic_fault(stats, now);
  emit(event::AudioStats{stats});

  const bool silence = std::holds_alternative<audio::AudioSource::Silence>(source.value);
  // A faked fault lets another source, such as a file, count as a microphone, but Silence never
  // does, even when faked.
  const bool real_mic =
      !silence && (std::holds_alternative<audio::AudioSource::Microphone>(source.value) || faked);
  const auto report =
      health::update(health_, stats, now, quiet, real_mic, [] { return stream::capture::foreground_app(); });
  if (auto e = report_health(report)) emit(std::move(*e));
  const auto stalled = health::watchdog(watchdog_, stats, now);

  if (auto text = glitch_summary(glitch_baseline_, stats, now)) report_glitch_summary(*text);
  if (auto burst = glitch_window(mic_glitches_, stats.capture_xruns, now)) report_microphone_glitches(*burst);
  if (auto burst = glitch_window(speaker_glitches_, stats.output_xruns, now)) report_speaker_glitches(*burst);
  // Returned last, so the glitch reports are made even in a second that found a stall.
  return stalled;
}

void AudioSupervisor::report_stats(const audio::PipelineStats& p, const SendStalls& stalls) {
  ZELKO_ASSERT_OWNER(owner_);
  // A plain load leaves the pause in place for judge, which is the one to clear it.
  emit(event::AudioStats{snapshot(p, stalls, p.max_capture_gap_us.load(std::memory_order_relaxed))});
}

void AudioSupervisor::echo_figures(const audio::PipelineStats& q, bool echo_guard) {
  ZELKO_ASSERT_OWNER(owner_);
  const bool leaking = q.leaking.load(std::memory_order_relaxed) != 0;
  const float duck_db = q.duck_db.load(std::memory_order_relaxed);
  // Ducking counts without a leak too: leaking false with duck_db at -6 is reported, while false
  // with 0 is not.
  if (leaking || duck_db < 0.0f)
    report_echo_guard(leaking, q.echo_lag_ms.load(std::memory_order_relaxed),
                      q.echo_r.load(std::memory_order_relaxed), duck_db, echo_guard);
  const float erle_db = q.erle_db.load(std::memory_order_relaxed);
  if (erle_db > 0.0f) report_echo_canceller(erle_db);
  // The reporter gets every value, including those not above zero that were not logged, and
  // decides whether an event is due.
  if (echo_cancel_.update(erle_db)) emit(event::EchoCancel{echo_cancel_.last});
}

// The pipeline may stay open for another owner, so only our own speaking flag is dropped. A second
// call finds it false and emits nothing.
void AudioSupervisor::call_ended() {
  ZELKO_ASSERT_OWNER(owner_);
  if (tick_.own.speaking) {
    tick_.own.speaking = false;
    emit(event::Speaking{std::nullopt, false});
  }
}

void AudioSupervisor::pipeline_closed() {
  ZELKO_ASSERT_OWNER(owner_);
  // Noted before the reset wipes it; the empty hint goes out only if one was showing.
  const bool hinted = health_.hint.has_value();
  health_ = {};
  if (hinted) emit(event::AudioHint{std::nullopt});
  tick_.own.last_speech.reset();
  if (tick_.own.speaking) {
    tick_.own.speaking = false;
    emit(event::Speaking{std::nullopt, false});
  }
  tick_.last_leak.reset();
  tick_.reported_lag = 0;
  if (tick_.leak_reported) {
    tick_.leak_reported = false;
    emit(event::EchoGuard{0, false});
  }
  // Zero is sent only if a figure was reported before, so closing without one stays silent.
  if (echo_cancel_.last) {
    echo_cancel_.last.reset();
    emit(event::EchoCancel{0u});
  }
  // Users are collected first and told afterwards, so no link call or event runs while the map is
  // being walked.
  std::vector<UserId> fell_silent;
  for (auto& [user, speech] : friend_speech_) {
    speech.last_speech.reset();
    if (std::exchange(speech.speaking, false)) fell_silent.push_back(user);
  }
  for (auto user : fell_silent) {
    links_.set_speaking(user, false);
    emit(event::Speaking{user, false});
  }
}

}  // namespace zelko::voice::engine
