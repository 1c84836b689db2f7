/*
 * Opens, replaces and closes the audio devices as owners come and go, and keeps at most one
 * pipeline installed in audio_. An owner event leads through ensure_audio and open_audio to an
 * attempt, made in place or on a background thread, and finish_open turns its outcome into a full
 * pipeline, speakers only, or a scheduled retry. Each new pipeline gets the remembered settings
 * and the links before it is installed. Failures, lingering owners and the missing microphone
 * leave deadlines, which on_deadlines serves on the engine thread. A background open must be
 * settled before the session ends, since its thread uses the session.
 */
#include "voice/call_audio/device_session.hpp"

#include <pthread.h>

#include <system_error>

#include "audio/packet.hpp"
#include "base/log.hpp"
#include "base/outside_text.hpp"
#include "voice/media/ring_slot.hpp"
#include "voice/media/track_reader.hpp"
#include "voice/records/engine_log.hpp"
#include "voice/rehearsal/env_switches.hpp"
#include "voice/supervision/supervision_report.hpp"

namespace zelko::voice::engine {
namespace {

using namespace std::chrono_literals;
namespace cmd = audio::pipeline::cmd;

// The wait between attempts to get the microphone back in speakers-only mode; a failed attempt at
// 30 s sets the next one for 40 s.
constexpr Duration kMicRetry = 10s;

// Empty for a missing service, unknown ids or no default input alike; callers cannot tell these
// apart.
std::optional<std::string> default_input(const AudioServices& services) {
  if (!services.default_ids) return std::nullopt;
  auto ids = services.default_ids();
  return ids ? ids->input : std::nullopt;
}

bool is_silence(const EngineConfig& config) {
  return std::holds_alternative<audio::AudioSource::Silence>(config.source.value);
}

// A microphone goes by the device's name, as a person knows it (the label is its
// sample format); every other source by its label, "synthetic".
std::string input_shown(const EngineConfig& config, const audio::OpenedDevices& devices) {
  return std::holds_alternative<audio::AudioSource::Microphone>(config.source.value)
             ? devices.input_description
             : devices.input_label;
}

}  // namespace

// The flag is cleared before the wake, so a send thread roused from its wait finds it false and
// can end. The join comes before the pipeline goes, so the thread never outlives it. Thread and
// pipeline may both be absent, because open_pipeline drops a half-built record when a step fails.
OpenedAudio::~OpenedAudio() {
  tx_running->store(false, std::memory_order_relaxed);
  waker->wake();
  if (tx_thread && tx_thread->joinable()) tx_thread->join();
  pipeline.reset();
}

DeviceSession::DeviceSession(LinkAudio& links, AudioSupervisor& supervisor, NoticeSender notices,
                             const AudioServices& services, ClockFn clock)
    : links_(links),
      supervisor_(supervisor),
      notices_(std::move(notices)),
      services_(services),
      clock_(std::move(clock)) {}

DeviceSession::~DeviceSession() { shutdown(); }

void DeviceSession::shutdown() {
  // An open under way is settled first, even though its devices are closed again a few lines down:
  // its thread holds a bare pointer to this session and must be joined. The destructor calls this
  // again after an explicit shutdown, so each step has to cope with nothing being left.
  ZELKO_ASSERT_OWNER(owner_);
  settle_open();
  // A note in progress is dropped and a clip stopped, so their threads end.
  media_.end_voice_note_tap(NoteEnd::Cancel);
  media_.stop_clip();
  // With no owners left, a failed open can no longer schedule a retry.
  owners_ = {};
  close_audio();
  stop_audio_retries();
  stop_recorder(true);
  join_helpers(true);
}

// Without a pipeline the command is dropped. Settings survive that because they are stored in
// settings_ and replayed; a cue or test tone is simply not heard.
void DeviceSession::send(audio::pipeline::PipelineCommand command) {
  if (audio_) audio_->pipeline->send(std::move(command));
}

// The owner set decides on start, stop or keep, and this method carries the decision out. The
// config matters only to events that ask for devices; the others pass none.
void DeviceSession::update_audio_owners(OwnerEvent event, std::optional<EngineConfig> config) {
  const OwnerDecision decision = owners_.apply(event);
  ZLOG_INFO(kTarget, "audio owners", log::field("event", owner_event_name(event)),
            log::field("change", owner_change_name(decision.change)),
            log::field("wanted_by", owners_name(owners_)));
  const bool beside = event == OwnerEvent::CallStart;
  switch (decision.change) {
    case OwnerChange::Start:
      // A new owner arriving during the linger cancels the close, so the pipeline still open can
      // be reused without a gap.
      idle_close_at_.reset();
      if (config) ensure_audio(*config, beside);
      break;
    case OwnerChange::Stop:
      // Nothing closes yet. on_deadlines does it once this time has passed, if there is still no
      // owner.
      idle_close_at_ = clock_() + kIdleClose;
      break;
    case OwnerChange::Keep:
      if (decision.keep == KeepAction::Ensure && config) {
        ensure_audio(*config, beside);
      } else if (decision.keep == KeepAction::CallEnded) {
        supervisor_.call_ended();
        // The monitor may outlast a call whose devices were not open, so its own remembered set-up
        // is tried now.
        if (!audio_ && owners_.monitor && monitor_config_) open_audio(*monitor_config_);
      }
      break;
  }
  // The effective mute depends on the owners as well as the user's setting, so any owner event may
  // change it.
  if (audio_) send_mute();
  start_debug_audio();
}

void DeviceSession::ensure_audio(const EngineConfig& config, bool beside) {
  if (!audio_) {
    open_audio(config, beside);
    return;
  }
  // In speakers-only mode the open config lacks the microphone. Comparing with it would make a
  // repeated request for the same devices look like a change and reopen them, so the set-up first
  // asked for is used.
  const EngineConfig& in_use = speakers_only_wanted_ ? *speakers_only_wanted_ : audio_->config;
  if (devices_equal(config, in_use)) {
    ZLOG_INFO(kTarget, "audio already open with these devices; reused");
  } else if (links_.friend_count() == 0) {
    // Reopening here happens only with no friend attached, so no conversation is cut; a change
    // during a call goes through switch_devices.
    ZLOG_INFO(kTarget, "audio reopening with other devices");
    close_audio();
    open_audio(config, beside);
  } else {
    ZLOG_WARN(kTarget, "other devices requested while peers are connected; kept");
  }
}

// Does nothing if a pipeline is open or on its way, so callers that want other devices must close
// first. With beside false the outcome is settled on return: audio_ is set, or the failure has
// been handled.
void DeviceSession::open_audio(const EngineConfig& config, bool beside) {
  if (audio_ || opening_) return;
  process_hold_.on_open();
  if (services_.dev_audio_fail) {
    if (auto fault = services_.dev_audio_fail()) {
      open_failed(Error(std::move(*fault)), config);
      return;
    }
  }
  const Instant now = clock_();
  // If the thread cannot be started this falls through to the open in place, so the request is not
  // lost.
  if (beside && services_.open_in_background && start_background_open(config, now)) return;
  finish_open(attempt_open(config, now));
}

// Has three outcomes: full pipeline with no error, speakers only with the microphone's error, or
// no pipeline with the first error. It only returns values and leaves installing them to
// finish_open on the engine thread.
DeviceSession::OpenAttempt DeviceSession::attempt_open(const EngineConfig& config, Instant now) const {
  OpenAttempt attempt;
  attempt.config = config;
  auto opened = open_pipeline(config, now);
  if (opened) {
    attempt.opened = std::move(*opened);
    return attempt;
  }
  attempt.error = std::move(opened.error());
  attempt.opened = open_speakers_only(config, now);
  attempt.speakers_only = attempt.opened != nullptr;
  return attempt;
}

// The devices take tens of milliseconds to open; meanwhile the links are built and called,
// and get their rings and send entries when the open completes.
bool DeviceSession::start_background_open(const EngineConfig& config, Instant now) {
  // Shared by the thread, which fills it, and by PendingOpen. The engine reads it only after
  // joining the thread, so it needs no lock.
  auto attempt = std::make_shared<OpenAttempt>();
  const std::uint64_t sequence = ++open_sequence_;
  try {
    // The config is captured by value because the caller's reference may be gone before the
    // devices open. The notice sender is copied here, on the engine thread, for the same reason
    // that the thread must not touch session state.
    std::thread thread([this, attempt, config, now, sequence, notices = notices_]() mutable {
      ::pthread_setname_np(::pthread_self(), "zelko-dev-open");
      *attempt = attempt_open(config, now);
      // Posted last, when the attempt is complete. A command may settle the open before this
      // notice is read, and the sequence number shows which open it belongs to.
      post_notice(notices, AudioOpenDone{sequence});
    });
    opening_.emplace(PendingOpen{sequence, std::move(thread), std::move(attempt)});
  } catch (const std::system_error&) {
    return false;
  }
  // Pairs with opening_ended in settle_open, which is called whether the open succeeded or not.
  links_.opening();
  return true;
}

void DeviceSession::settle_open() {
  if (!opening_) return;
  // Moved out and cleared before the outcome is applied, so whatever finish_open calls sees no
  // open under way. The join blocks the engine until the device open returns.
  PendingOpen pending = std::move(*opening_);
  opening_.reset();
  pending.thread.join();
  finish_open(std::move(*pending.attempt));
  links_.opening_ended();
}

void DeviceSession::finish_open(OpenAttempt attempt) {
  if (attempt.opened && !attempt.speakers_only) {
    on_audio_open(std::move(attempt.opened));
  } else if (attempt.opened) {
    ZLOG_WARN(kTarget, "the microphone failed to open; speakers only",
              log::field("message", attempt.error.display()));
    enter_speakers_only(attempt.config, std::move(attempt.opened), attempt.error);
  } else {
    open_failed(attempt.error, attempt.config);
  }
}

// Keeps the full set-up as the one wanted, so later retries, reopens and comparisons still ask for
// the microphone.
void DeviceSession::enter_speakers_only(const EngineConfig& wanted, std::unique_ptr<OpenedAudio> quiet,
                                        const Error& error) {
  // Set before on_audio_open, because the mute sent there takes speakers-only mode into account.
  speakers_only_wanted_ = wanted;
  // The default microphone at the time of the failure, against which a later change of default is
  // noticed.
  default_mic_seen_ = default_input(services_);
  mic_retry_at_ = clock_() + kMicRetry;
  on_audio_open(std::move(quiet));
  emit(event::SpeakersOnly{error.display()});
}

// Only the first failure of a run is an error shown by an event; later ones are logged with their
// attempt number. The count is read before it is raised, so the first failure passes 0.
void DeviceSession::open_failed(const Error& error, const EngineConfig& config) {
  const OpenFailure failure = open_failure(failed_opens_);
  ++failed_opens_;
  if (failure.first) {
    ZLOG_ERROR(kTarget, "audio failed to start", log::field("message", error.display()));
    emit(event::AudioFailed{error.display()});
  } else {
    ZLOG_WARN(kTarget, "audio still failing to start", log::field("message", error.display()),
              log::field("attempt", failure.attempt));
  }
  // Nobody would use the devices, so no retry is left behind.
  if (!owners_.any()) return;
  const auto in_ms = std::chrono::duration_cast<std::chrono::milliseconds>(failure.retry_in).count();
  ZLOG_INFO(kTarget, "audio open retry scheduled", log::field("in_ms", in_ms));
  pending_open_retry_.emplace(clock_() + failure.retry_in, config);
}

Result<std::unique_ptr<OpenedAudio>> DeviceSession::open_pipeline(const EngineConfig& config,
                                                                  Instant now) const {
  if (!is_silence(config) && services_.dev_no_mic && services_.dev_no_mic(now))
    return fail(std::string(kDevNoMicError));
  // The send thread starts before the devices, so it is ready when the first packet arrives. The
  // waker is captured as a shared pointer and stays valid for as long as the pipeline can call it.
  auto audio = std::make_unique<OpenedAudio>();
  audio->config = config;
  auto [producer, consumer] = new_packet_ring();
  // Tracks, stalls, running flag and waker are new for each pipeline, but the numbering object
  // belongs to the session and is handed on to every send thread, across reopens.
  auto tx = start_send_thread(SendThreadParts{std::move(consumer), audio->tx_tracks, audio->tx_running,
                                              tx_numbering_, audio->stalls, audio->waker},
                              default_send_env());
  if (!tx) return std::unexpected(std::move(tx.error()));
  audio->tx_thread.emplace(std::move(*tx));
  auto port = services_.open(
      config, audio::pipeline::Outgoing{std::move(producer), [waker = audio->waker] { waker->wake(); }});
  // On failure the record's end stops the send thread.
  if (!port) return std::unexpected(std::move(port.error()));
  audio->pipeline = std::move(*port);
  return audio;
}

// A set-up that already is silent has no form without its microphone; the error of a
// speakers-only open that fails too is not kept.
std::unique_ptr<OpenedAudio> DeviceSession::open_speakers_only(const EngineConfig& config,
                                                               Instant now) const {
  auto without_mic = speakers_only_config(config);
  if (!without_mic) return nullptr;
  auto opened = open_pipeline(*without_mic, now);
  return opened ? std::move(*opened) : nullptr;
}

// Callers must have closed the previous pipeline. A success ends the run of failures, so the next
// failure counts as a first one again and any waiting retry is dropped.
void DeviceSession::on_audio_open(std::unique_ptr<OpenedAudio> audio) {
  if (failed_opens_ != 0)
    ZLOG_INFO(kTarget, "audio devices open again", log::field("failed_before", failed_opens_));
  failed_opens_ = 0;
  pending_open_retry_.reset();
  const audio::OpenedDevices devices = audio->pipeline->devices();
  const std::string input = input_shown(audio->config, devices);
  ZLOG_INFO(kTarget, "audio started", log::field("input", cut_text(input)),
            log::field("output", cut_text(devices.output_name)), log::field("mmcss", devices.mmcss),
            log::field("wanted_by", owners_name(owners_)));
  PipelinePort& pipeline = *audio->pipeline;
  apply_audio_settings(pipeline);
  links_.attach(pipeline, audio->tx_tracks);
  // Once more, so the friends just added get their own settings.
  apply_audio_settings(pipeline);
  // Must come before send_mute, which reaches the pipeline through audio_. That mute replaces the
  // plain user setting sent by apply_audio_settings with the effective one.
  audio_ = std::move(audio);
  send_mute();
  emit(event::AudioOpen{input, devices.output_name});
  stop_recorder(false);
  start_debug_audio();
}

// Replays the whole stored state, since settings changed while no pipeline was open were only
// remembered. Jitter is sent only if it was ever set. A new remembered setting must be added here
// too, or it is lost at the next reopen.
void DeviceSession::apply_audio_settings(PipelinePort& p) {
  const AudioSettings& s = settings_;
  p.send({cmd::SetMuted{s.muted}});
  p.send({cmd::SetDeafened{s.deafened}});
  p.send({cmd::SetInputGain{s.input_gain}});
  p.send({cmd::SetOutputGain{s.output_gain}});
  p.send({cmd::SetDenoise{s.denoise}});
  p.send({cmd::SetNormalize{s.normalize}});
  p.send({cmd::SetLeveling{s.leveling}});
  p.send({cmd::SetTuning{s.tuning}});
  p.send({cmd::SetGate{s.gate}});
  p.send({cmd::SetAgc{s.agc}});
  p.send({cmd::SetCompressor{s.compressor}});
  p.send({cmd::SetEchoGuard{s.echo_guard}});
  p.send({cmd::SetSoundsLevel{s.sounds_level}});
  if (s.jitter) p.send({cmd::SetJitter{*s.jitter}});
  for (const auto& [user, own] : s.friend_leveling)
    p.send({cmd::SetFriendLeveling{user.value(),
                                   own ? static_cast<std::uint8_t>(*own) : audio::kFollowGlobalLeveling}});
  for (const auto& [user, gain] : s.peer_gains) p.send({cmd::SetPeerGain{user.value(), gain}});
}

// Also useful with nothing open, as it clears the microphone retry and speakers-only mode. It
// wipes the wanted set-up, so callers that reopen must copy that first.
void DeviceSession::close_audio() {
  links_.remember_gains();
  if (audio_) {
    // The links let go of the pipeline before it is destroyed.
    links_.detach();
    audio_.reset();
    process_hold_.release();
    ZLOG_INFO(kTarget, "audio stopped");
    emit(event::AudioClosed{});
  }
  start_debug_audio();
  mic_retry_at_.reset();
  if (speakers_only_wanted_) {
    speakers_only_wanted_.reset();
    // An empty message tells listeners that speakers-only mode has ended.
    emit(event::SpeakersOnly{std::nullopt});
  }
  supervisor_.pipeline_closed();
}

void DeviceSession::stop_audio_retries() {
  if (pending_open_retry_) {
    pending_open_retry_.reset();
    ZLOG_INFO(kTarget, "audio open retries stopped; nobody needs the devices");
  }
  failed_opens_ = 0;
}

void DeviceSession::send_mute() {
  send({cmd::SetMuted{effective_mute(owners_, settings_.muted, speakers_only_wanted_.has_value())}});
}

// ---- device loss, switch and the microphone's return

void DeviceSession::on_audio_lost() {
  ZELKO_ASSERT_OWNER(owner_);
  if (!audio_) return;
  // A copy, because close_audio destroys both places the set-up could be read from.
  const EngineConfig wanted = speakers_only_wanted_ ? *speakers_only_wanted_ : audio_->config;
  ZLOG_WARN(kTarget, "audio device lost; reopening", log::field("wanted_by", owners_name(owners_)),
            log::field("peers", links_.friend_count()));
  emit(event::AudioLost{});
  close_audio();
  // The loss starts a new run of failures, so a reopen that fails is announced by an event again.
  failed_opens_ = 0;
  open_audio(wanted);
}

void DeviceSession::switch_devices(EngineConfig config) {
  if (!audio_) {
    if (pending_open_retry_) {
      // Only the set-up is replaced; the retry keeps its time.
      pending_open_retry_->second = std::move(config);
    } else if (owners_.call) {
      // Other owners are left alone here, because they bring their own set-up with their event.
      open_audio(config);
    }
    return;
  }
  const EngineConfig& wanted = speakers_only_wanted_ ? *speakers_only_wanted_ : audio_->config;
  if (devices_equal(config, wanted)) return;
  ZLOG_INFO(kTarget, "switching the call to other devices",
            log::field("input", config.input_device.value_or("")),
            log::field("output", config.output_device.value_or("")));
  // The new devices open while the old ones still run, so if both attempts fail the call goes on
  // undisturbed. The old pipeline closes only once its replacement exists.
  auto opened = open_pipeline(config, clock_());
  if (opened) {
    emit(event::DevicesSwitched{});
    close_audio();
    on_audio_open(std::move(*opened));
    return;
  }
  const Error& error = opened.error();
  if (auto speakers = open_speakers_only(config, clock_())) {
    ZLOG_WARN(kTarget, "the new microphone failed to open; speakers only",
              log::field("message", error.display()));
    emit(event::DevicesSwitched{});
    close_audio();
    enter_speakers_only(config, std::move(speakers), error);
    return;
  }
  ZLOG_WARN(kTarget, "the new devices failed to open; kept the old ones",
            log::field("message", error.display()));
  links_.voice_error("Audio: the chosen devices did not open (" + error.display() +
                     "); still using the previous ones.");
}

void DeviceSession::retry_microphone() {
  mic_retry_at_.reset();
  if (!speakers_only_wanted_ || !audio_ || !owners_.any()) return;
  const EngineConfig wanted = *speakers_only_wanted_;
  // Tried beside the running speakers, which are closed only on success, so a failed attempt does
  // not interrupt the sound.
  auto opened = open_pipeline(wanted, clock_());
  if (!opened) {
    ZLOG_DEBUG(kTarget, "the microphone still fails to open",
               log::field("message", opened.error().display()));
    mic_retry_at_ = clock_() + kMicRetry;
    return;
  }
  ZLOG_INFO(kTarget, "the microphone opened; leaving speakers only");
  close_audio();
  on_audio_open(std::move(*opened));
}

void DeviceSession::watch_default_microphone(const std::optional<DefaultDevices>& defaults, Instant now) {
  ZELKO_ASSERT_OWNER(owner_);
  if (speakers_only_wanted_ && new_default_microphone(default_mic_seen_, defaults)) {
    report_new_default_microphone();
    // Makes the retry due at once instead of waiting out the rest of the interval; on_deadlines
    // performs it.
    mic_retry_at_ = now;
  }
}

// ---- deadlines

std::optional<Instant> DeviceSession::next_deadline() const {
  ZELKO_ASSERT_OWNER(owner_);
  std::optional<Instant> next;
  // Keeps the earlier of the two times and skips unset ones. With an idle close at 400 ms and a
  // microphone retry at 10 s the result is 400 ms; with none set it is empty.
  auto consider = [&](const std::optional<Instant>& at) {
    if (at && (!next || *at < *next)) next = at;
  };
  consider(monitor_off_at_);
  consider(cue_off_at_);
  if (pending_open_retry_) consider(pending_open_retry_->first);
  consider(mic_retry_at_);
  consider(idle_close_at_);
  return next;
}

void DeviceSession::on_deadlines() {
  ZELKO_ASSERT_OWNER(owner_);
  // The deadlines act on the devices as the open under way leaves them.
  settle_open();
  // Read after settling, which may have blocked for a while. Each deadline below is cleared before
  // it is acted on, so that a new one set by the action survives.
  const Instant now = clock_();
  auto due = [&](const std::optional<Instant>& at) { return at && *at <= now; };
  if (due(monitor_off_at_)) {
    monitor_off_at_.reset();
    update_audio_owners(OwnerEvent::MonitorOff, std::nullopt);
  }
  if (due(cue_off_at_)) {
    cue_off_at_.reset();
    update_audio_owners(OwnerEvent::CueOff, std::nullopt);
  }
  if (pending_open_retry_ && pending_open_retry_->first <= now) {
    const EngineConfig config = std::move(pending_open_retry_->second);
    pending_open_retry_.reset();
    // Owners may have left or devices opened since the failure. If this open fails as well,
    // open_failed stores the next retry.
    if (owners_.any() && !audio_) open_audio(config);
  }
  if (due(mic_retry_at_)) retry_microphone();
  if (due(idle_close_at_)) {
    idle_close_at_.reset();
    // Checked again because an owner may have come since the close was planned. Stopping the
    // retries matters even with nothing open, when the last owner left during a run of failures.
    if (!owners_.any()) {
      close_audio();
      stop_audio_retries();
    }
  }
}

}  // namespace zelko::voice::engine
