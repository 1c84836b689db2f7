#pragma once
// The call's devices: who needs them (the call, the microphone monitor, a clip or voice
// note, a sound alert), opening them with the speakers-only fallback and the open retries,
// closing them 400 ms after the last owner left, the reopen after a loss, the switch and the
// microphone retry, the remembered settings replayed to every new pipeline, debug audio,
// voice notes and clips. Every open pipeline comes with its send thread. It tells the
// supervisor when the call ends and when a pipeline closes; what the supervision finds comes
// back through on_audio_lost. Engine thread only; a background open touches none of its state.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/thread_owner.hpp"
#include "voice/audio_control/audio_owners.hpp"
#include "voice/audio_control/audio_settings.hpp"
#include "voice/audio_control/debug_recorder.hpp"
#include "voice/audio_control/notes_clips.hpp"
#include "voice/audio_control/pipeline_port.hpp"
#include "voice/call_audio/audio_supervisor.hpp"
#include "voice/call_audio/link_audio.hpp"
#include "voice/links/engine_notice.hpp"
#include "voice/media/send_thread.hpp"
#include "voice/priority/boost.hpp"
#include "voice/records/command.hpp"
#include "voice/supervision/supervision.hpp"

namespace zelko::voice::engine {

// One open pipeline and its companions; dropping it ends the send thread, then the pipeline.
struct OpenedAudio {
  OpenedAudio() = default;
  OpenedAudio(const OpenedAudio&) = delete;
  OpenedAudio& operator=(const OpenedAudio&) = delete;
  ~OpenedAudio();

  std::unique_ptr<PipelinePort> pipeline;
  EngineConfig config;
  std::shared_ptr<SendStalls> stalls = std::make_shared<SendStalls>();
  std::shared_ptr<TxTrackList> tx_tracks = std::make_shared<TxTrackList>();
  std::shared_ptr<std::atomic<bool>> tx_running = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<SendWaker> waker = std::make_shared<SendWaker>();
  std::optional<std::thread> tx_thread;
};

class DeviceSession final : private MediaHost {
 public:
  using ClockFn = std::function<Instant()>;
  // `services` must outlive the session.
  DeviceSession(LinkAudio& links, AudioSupervisor& supervisor, NoticeSender notices,
                const AudioServices& services, ClockFn clock);
  DeviceSession(const DeviceSession&) = delete;
  DeviceSession& operator=(const DeviceSession&) = delete;
  ~DeviceSession() override;

  // The owners', devices', settings', debug-audio, note and clip commands; false for any other.
  bool handle_command(EngineCommand& command);
  // The background open's, recorder's, note's and clip's notices; false for any other.
  bool on_notice(EngineNotice& notice);
  // The earliest of the monitor-off, cue-off, open-retry, microphone-retry and idle-close
  // deadlines; on_deadlines serves every one that has passed, in that order.
  std::optional<Instant> next_deadline() const;
  void on_deadlines();
  // The open devices went away, stalled or stopped being the defaults: reopened as wanted.
  void on_audio_lost();
  // In speakers-only mode a new default microphone is tried at `now`.
  void watch_default_microphone(const std::optional<DefaultDevices>& defaults, Instant now);
  // The end of the engine: the devices closed, the recorder told the call ended.
  void shutdown();

  bool open() const { return audio_ != nullptr; }
  // An open of the devices is under way on its own thread.
  bool opening() const { return opening_.has_value(); }
  const OwnerFlags& owners() const { return owners_; }
  const AudioSettings& settings() const { return settings_; }
  bool speakers_only() const { return speakers_only_wanted_.has_value(); }
  std::uint32_t failed_opens() const { return failed_opens_; }
  // The open pipeline (its port and stalls are the supervision's to read), or none.
  const OpenedAudio* opened() const { return audio_.get(); }

 private:
  // What one open of the devices came to: the pipeline as asked for, the speakers alone
  // (the first open's error says why), or nothing and that error.
  struct OpenAttempt {
    EngineConfig config;
    std::unique_ptr<OpenedAudio> opened;
    bool speakers_only = false;
    Error error;
  };
  // An open running on a thread of its own; the engine takes its outcome on the thread's
  // notice, or sooner when a command needs the devices as they will be.
  struct PendingOpen {
    std::uint64_t sequence = 0;
    std::thread thread;
    std::shared_ptr<OpenAttempt> attempt;
  };

  // Owners and the device lifecycle.
  void update_audio_owners(OwnerEvent event, std::optional<EngineConfig> config);
  // Only the call's own open may run beside the join (`beside`): every other owner acts on
  // the devices right after asking for them.
  void ensure_audio(const EngineConfig& config, bool beside = false);
  void open_audio(const EngineConfig& config, bool beside = false);
  // Touches no session state: it runs on the open's own thread as well.
  OpenAttempt attempt_open(const EngineConfig& config, Instant now) const;
  bool start_background_open(const EngineConfig& config, Instant now);
  void finish_open(OpenAttempt attempt);
  // Waits for an open under way and takes its outcome.
  void settle_open();
  Result<std::unique_ptr<OpenedAudio>> open_pipeline(const EngineConfig& config, Instant now) const;
  // The set-up without its microphone; none when it has no such form or that fails too.
  std::unique_ptr<OpenedAudio> open_speakers_only(const EngineConfig& config, Instant now) const;
  void on_audio_open(std::unique_ptr<OpenedAudio> audio);
  void apply_audio_settings(PipelinePort& pipeline);
  void close_audio();
  void stop_audio_retries();
  void open_failed(const Error& error, const EngineConfig& config);
  void send_mute();
  void send(audio::pipeline::PipelineCommand command);
  void enter_speakers_only(const EngineConfig& wanted, std::unique_ptr<OpenedAudio> quiet,
                           const Error& error);
  void switch_devices(EngineConfig config);
  void retry_microphone();
  // Commands.
  void monitor(std::optional<EngineConfig> config);
  void play_alert(audio::SoundCue cue, EngineConfig config);
  bool apply_setting(EngineCommand& command);
  void set_debug_audio(DebugSettings settings);
  void debug_snapshot(CaptureReason reason);
  void start_debug_audio();
  void stop_recorder(bool final);
  void emit(EngineEvent event) override { links_.emit(std::move(event)); }

  // MediaHost: the notes and clips' hold on the devices and their rings and threads.
  bool clip_owner_on(const EngineConfig& config) override;
  void clip_owner_off() override;
  bool clip_owner_present() const override { return owners_.clip; }
  bool pipeline_open() const override { return audio_ != nullptr; }
  void set_note_tap(bool on) override;
  void set_clip_source(bool on) override;
  Result<void> start_recorder(NoteControl control, std::uint64_t generation) override;
  Result<void> start_player(SharedBytes bytes, StopFlag stop, std::uint64_t token,
                            std::uint32_t from_ms) override;
  Result<void> probe_clip(const std::vector<std::uint8_t>& bytes) override;

  LinkAudio& links_;
  AudioSupervisor& supervisor_;
  NoticeSender notices_;
  const AudioServices& services_;
  ClockFn clock_;
  mutable ThreadOwner owner_;  // the engine thread, bound at the first call

  OwnerFlags owners_;
  std::unique_ptr<OpenedAudio> audio_;
  std::optional<PendingOpen> opening_;
  std::uint64_t open_sequence_ = 0;
  std::optional<EngineConfig> speakers_only_wanted_;
  std::optional<std::string> default_mic_seen_;
  std::optional<std::pair<Instant, EngineConfig>> pending_open_retry_;
  std::uint32_t failed_opens_ = 0;
  std::optional<Instant> idle_close_at_;
  std::optional<Instant> monitor_off_at_;
  std::optional<Instant> cue_off_at_;
  std::optional<Instant> mic_retry_at_;
  std::optional<EngineConfig> monitor_config_;
  AudioPriorityHold process_hold_;
  std::shared_ptr<TxNumbering> tx_numbering_ = std::make_shared<TxNumbering>();
  AudioSettings settings_;

  // Debug audio, voice notes and clips.
  DebugSettings debug_settings_;
  std::optional<debugaudio::ControlSender> debug_recorder_;
  std::optional<RingConsumer<float>> note_ring_;
  std::optional<RingProducer<float>> clip_ring_;
  NotesClips media_{*this};
  // The recorder, note and clip threads: never waited for while the engine runs (each ends
  // on its own once told), joined at the engine's end so none outlives it.
  struct HelperThread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  template <class F>
  Result<void> start_helper(const char* name, F body);
  void join_helpers(bool all);
  std::vector<HelperThread> helpers_;
};

}  // namespace zelko::voice::engine
