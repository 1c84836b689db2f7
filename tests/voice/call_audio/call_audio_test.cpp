// The engine's audio control against doubles of the devices and the pipeline, with the time
// passed in: the owners' open, reuse and idle close, open retries, speakers-only and the
// microphone's return, device switch and loss, the stall watchdog, settings remembered and
// replayed, alerts, the monitor's linger, the 50 ms tick and the economy on a new pipeline.
#include "voice/call_audio/call_audio.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cmath>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fake_devices.hpp"
#include "voice/rehearsal/env_switches.hpp"

namespace zelko::voice::engine {
namespace {

using namespace std::chrono_literals;
namespace cmd = audio::pipeline::cmd;

using testing::FakeDevices;
using testing::silent_source;

struct CaHarness : FakeDevices {
  CaHarness() : CaHarness(AudioServices{}) {}
  explicit CaHarness(const AudioServices& extra) {
    auto [etx, erx] = unbounded_channel<EngineEvent>();
    auto [ntx, nrx] = unbounded_channel<EngineNotice>();
    events = std::move(erx);
    notices = std::move(nrx);
    links = std::make_unique<PeerLinks>(VoiceConfig{}, ntx, etx);
    audio = std::make_unique<CallAudio>(*links, ntx, services(extra), [this] { return now; });
  }
  ~CaHarness() {
    audio.reset();
    links.reset();
  }

  std::vector<EngineEvent> drain() {
    std::vector<EngineEvent> out;
    for (;;) {
      auto [state, e] = events.try_recv();
      if (state != RecvState::Value) return out;
      out.push_back(std::move(*e));
    }
  }
  // The event kinds in order, by their index in EngineEvent.
  template <class T>
  static std::size_t kind() {
    return EngineEvent(T{}).index();
  }
  std::vector<std::size_t> kinds() {
    std::vector<std::size_t> out;
    for (auto& e : drain()) {
      // Statistics come every second; the order of the rest is what the tests check.
      if (std::holds_alternative<event::AudioStats>(e)) continue;
      out.push_back(e.index());
    }
    return out;
  }
  bool handle(EngineCommand c) { return audio->handle_command(c); }
  // Hands the audio the notice of an open that ran on its own thread, once it has come.
  bool take_open_notice() {
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < end) {
      auto [state, n] = notices.try_recv();
      if (state == RecvState::Value && std::holds_alternative<AudioOpenDone>(*n)) return audio->on_notice(*n);
      if (state != RecvState::Value) std::this_thread::sleep_for(1ms);
    }
    return false;
  }
  void advance(Duration d) {
    now += d;
    audio->on_deadlines();
  }
  boost::asio::io_context io;
  Receiver<EngineEvent> events;
  Receiver<EngineNotice> notices;
  std::unique_ptr<PeerLinks> links;
  std::unique_ptr<CallAudio> audio;
  Instant now = Instant{} + 1000s;
};

EngineConfig ca_mic() {
  EngineConfig c;
  c.source.value = audio::AudioSource::Microphone{};
  return c;
}
EngineConfig ca_tone(std::optional<std::string> output = std::nullopt) {
  EngineConfig c;
  c.source.value = audio::AudioSource::Tone{440.0f};
  c.output_device = std::move(output);
  return c;
}

using H = CaHarness;

// A microphone is told by its device's name, not by its sample format; a tone is synthetic.
TEST(CallAudioTest, TheOpenNamesTheMicrophoneByItsDevice) {
  for (const auto& [config, shown] :
       {std::pair{ca_mic(), "Built-in Microphone"}, std::pair{ca_tone(), "synthetic"}}) {
    H h;
    EXPECT_TRUE(h.handle(command::Start{config}));
    ASSERT_TRUE(h.audio->open());
    const auto events = h.drain();
    const auto open = std::find_if(events.begin(), events.end(), [](const EngineEvent& e) {
      return std::holds_alternative<event::AudioOpen>(e);
    });
    ASSERT_NE(open, events.end());
    EXPECT_EQ(std::get<event::AudioOpen>(*open).input, shown);
  }
}

TEST(CallAudioTest, OwnersOpenOnceReuseWithinTheIdleDelayAndCloseAfterIt) {
  H h;
  EXPECT_TRUE(h.handle(command::Start{ca_tone()}));
  ASSERT_TRUE(h.audio->open());
  EXPECT_EQ(h.kinds(), std::vector{H::kind<event::AudioOpen>()});
  EXPECT_EQ(h.audio->next_deadline(), std::nullopt);

  h.handle(command::Stop{});
  EXPECT_EQ(h.audio->next_deadline(), h.now + 400ms);
  h.advance(399ms);
  EXPECT_TRUE(h.audio->open());
  // Back within the delay: the same devices, nothing closed or reopened.
  h.handle(command::Start{ca_tone()});
  EXPECT_EQ(h.attempts, 1);
  EXPECT_EQ(h.audio->next_deadline(), std::nullopt);
  EXPECT_TRUE(h.kinds().empty());

  h.handle(command::Stop{});
  h.advance(400ms);
  EXPECT_FALSE(h.audio->open());
  EXPECT_TRUE(h.last()->closed);
  EXPECT_EQ(h.kinds(), std::vector{H::kind<event::AudioClosed>()});
  // Muted while the call does not own the audio, unmuted while it does.
  const auto mutes = h.last()->all<cmd::SetMuted>();
  ASSERT_GE(mutes.size(), 2u);
  EXPECT_TRUE(mutes.back().on);
}

AudioServices ca_in_background() {
  AudioServices s;
  s.open_in_background = true;
  return s;
}

TEST(CallAudioTest, AnOpenOnItsOwnThreadLetsOtherCommandsGoOnAndTakesTheSettingsGivenMeanwhile) {
  H h(ca_in_background());
  std::promise<void> release;
  h.gate = release.get_future().share();
  EXPECT_TRUE(h.handle(command::Start{ca_tone()}));
  EXPECT_TRUE(h.audio->opening());
  EXPECT_FALSE(h.audio->open());
  // A setting is remembered without waiting for the devices; a link's command is not the audio's.
  EXPECT_TRUE(h.handle(command::SetOutputGain{0.25f}));
  EXPECT_FALSE(h.handle(command::Call{UserId(7)}));
  EXPECT_TRUE(h.audio->opening());
  EXPECT_TRUE(h.drain().empty());
  release.set_value();
  ASSERT_TRUE(h.take_open_notice());
  EXPECT_FALSE(h.audio->opening());
  ASSERT_TRUE(h.audio->open());
  ASSERT_TRUE(h.last()->last<cmd::SetOutputGain>().has_value());
  EXPECT_EQ(h.last()->last<cmd::SetOutputGain>()->gain, 0.25f);
  EXPECT_EQ(h.kinds(), std::vector{H::kind<event::AudioOpen>()});
}

TEST(CallAudioTest, ADeviceCommandWaitsForTheOpenUnderWaySoNoDevicesStayOpenForNobody) {
  H h(ca_in_background());
  std::promise<void> release;
  h.gate = release.get_future().share();
  h.handle(command::Start{ca_tone()});
  release.set_value();
  // Stop acts on the devices as the open leaves them: open, then closed after the idle delay.
  h.handle(command::Stop{});
  EXPECT_FALSE(h.audio->opening());
  EXPECT_TRUE(h.audio->open());
  h.advance(400ms);
  EXPECT_FALSE(h.audio->open());
  EXPECT_TRUE(h.last()->closed);
  // The open's own notice comes late and changes nothing.
  EXPECT_TRUE(h.take_open_notice());
  EXPECT_FALSE(h.audio->open());
  EXPECT_EQ(h.kinds(), (std::vector{H::kind<event::AudioOpen>(), H::kind<event::AudioClosed>()}));
  // A failed open in the background fails as one at once would: reported, retried.
  h.fail_opens = 2;
  h.handle(command::Start{ca_tone()});
  ASSERT_TRUE(h.take_open_notice());
  EXPECT_FALSE(h.audio->open());
  EXPECT_EQ(h.kinds(), std::vector{H::kind<event::AudioFailed>()});
  EXPECT_EQ(h.audio->next_deadline(), h.now + 500ms);
}

TEST(CallAudioTest, FailedOpensRetryOnTheirScheduleAndRecover) {
  // Two opens refused the way ZELKO_DEV_AUDIO_FAIL=2 refuses them.
  auto left = std::make_shared<int>(2);
  AudioServices faults;
  faults.dev_audio_fail = [left]() -> std::optional<std::string> {
    if (*left == 0) return std::nullopt;
    --*left;
    return std::string(kDevAudioFailError);
  };
  H h(faults);
  h.handle(command::Start{ca_tone()});
  EXPECT_FALSE(h.audio->open());
  auto events = h.drain();
  ASSERT_EQ(events.size(), 1u);
  ASSERT_TRUE(std::holds_alternative<event::AudioFailed>(events[0]));
  EXPECT_EQ(std::get<event::AudioFailed>(events[0]).message, kDevAudioFailError);
  EXPECT_EQ(h.audio->next_deadline(), h.now + 500ms);

  h.advance(500ms);  // the second failure only logs
  EXPECT_TRUE(h.drain().empty());
  EXPECT_EQ(h.audio->next_deadline(), h.now + 2s);
  h.advance(2s);
  EXPECT_TRUE(h.audio->open());
  EXPECT_EQ(h.audio->failed_opens(), 0u);
  EXPECT_EQ(h.kinds(), std::vector{H::kind<event::AudioOpen>()});
  EXPECT_EQ(h.attempts, 1);  // the faked failures never reached the devices
}

TEST(CallAudioTest, AFailedOpenNobodyWantsAnyMoreIsNotRetried) {
  H h;
  h.fail_opens = 2;  // the set-up and its speakers-only form
  h.handle(command::Start{ca_tone()});
  ASSERT_TRUE(h.audio->next_deadline().has_value());
  h.handle(command::Stop{});
  h.advance(400ms);  // the idle close comes before the retry and forgets it
  EXPECT_EQ(h.audio->next_deadline(), std::nullopt);
  h.advance(10s);
  EXPECT_EQ(h.attempts, 2);
}

TEST(CallAudioTest, SpeakersOnlyWhileTheMicrophoneFailsThenItsReturn) {
  AudioServices faults;
  const Instant mic_back = Instant{} + 1005s;
  faults.dev_no_mic = [mic_back](Instant now) { return now < mic_back; };
  H h(faults);
  h.handle(command::Start{ca_mic()});
  ASSERT_TRUE(h.audio->open());
  EXPECT_TRUE(h.audio->speakers_only());
  EXPECT_TRUE(silent_source(h.last()->config));
  EXPECT_TRUE(h.last()->last<cmd::SetMuted>()->on);  // no microphone: nothing to send
  auto events = h.drain();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<event::AudioOpen>(events[0]));
  ASSERT_TRUE(std::holds_alternative<event::SpeakersOnly>(events[1]));
  EXPECT_EQ(std::get<event::SpeakersOnly>(events[1]).reason, std::string(kDevNoMicError));

  // A settings command while speakers-only keeps the pipeline muted.
  h.handle(command::SetMuted{false});
  EXPECT_TRUE(h.last()->last<cmd::SetMuted>()->on);

  EXPECT_EQ(h.audio->next_deadline(), h.now + 10s);
  h.advance(10s);
  EXPECT_FALSE(h.audio->speakers_only());
  EXPECT_FALSE(silent_source(h.last()->config));
  EXPECT_FALSE(h.last()->last<cmd::SetMuted>()->on);
  EXPECT_TRUE(h.pipelines.front()->closed);
  EXPECT_EQ(h.kinds(), (std::vector{H::kind<event::AudioClosed>(), H::kind<event::SpeakersOnly>(),
                                    H::kind<event::AudioOpen>()}));
}

TEST(CallAudioTest, AStillFailingMicrophoneIsRetriedEveryTenSecondsQuietly) {
  H h;
  h.mic_broken = true;
  h.handle(command::Start{ca_mic()});
  ASSERT_TRUE(h.audio->speakers_only());
  h.drain();
  h.advance(10s);
  EXPECT_TRUE(h.audio->speakers_only());
  EXPECT_TRUE(h.drain().empty());
  EXPECT_EQ(h.audio->next_deadline(), h.now + 10s);
  // A new default microphone is tried on the next pass.
  h.defaults = audio::device::DefaultIds{"usb-mic", "speakers"};
  h.mic_broken = false;
  h.audio->second();
  EXPECT_EQ(h.audio->next_deadline(), h.now);
  h.advance(0s);
  EXPECT_FALSE(h.audio->speakers_only());
}

TEST(CallAudioTest, SwitchDevicesOpensTheNewBeforeClosingTheOldAndKeepsTheOldOnFailure) {
  H h;
  h.handle(command::Start{ca_tone("first")});
  h.drain();
  // The same devices: nothing at all.
  EngineConfig same = ca_tone("first");
  same.prime_frames = 2;
  h.handle(command::SwitchDevices{same});
  EXPECT_EQ(h.pipelines.size(), 1u);
  EXPECT_TRUE(h.drain().empty());

  h.handle(command::SwitchDevices{ca_tone("second")});
  ASSERT_EQ(h.pipelines.size(), 2u);
  EXPECT_TRUE(h.pipelines[0]->closed);
  EXPECT_EQ(h.kinds(), (std::vector{H::kind<event::DevicesSwitched>(), H::kind<event::AudioClosed>(),
                                    H::kind<event::AudioOpen>()}));

  h.handle(command::SwitchDevices{ca_tone("broken")});
  EXPECT_FALSE(h.pipelines[1]->closed);
  auto events = h.drain();
  ASSERT_EQ(events.size(), 1u);
  ASSERT_TRUE(std::holds_alternative<event::VoiceError>(events[0]));
  EXPECT_EQ(std::get<event::VoiceError>(events[0]).message,
            "Audio: the chosen devices did not open (no such speakers); still using the previous ones.");
}

TEST(CallAudioTest, SwitchDevicesWithTheAudioClosedOrSpeakersOnly) {
  H h;
  h.fail_opens = 2;
  h.handle(command::Start{ca_tone("first")});
  ASSERT_FALSE(h.audio->open());
  const auto retry_at = h.audio->next_deadline();
  // A retry is pending: it keeps its instant and now opens the new devices.
  h.handle(command::SwitchDevices{ca_tone("second")});
  EXPECT_EQ(h.audio->next_deadline(), retry_at);
  EXPECT_EQ(h.attempts, 2);
  h.advance(500ms);
  ASSERT_TRUE(h.audio->open());
  EXPECT_EQ(h.last()->config.output_device, "second");

  // Speakers only: the wanted set-up again does nothing; the microphone waits for its retry.
  H quiet;
  quiet.mic_broken = true;
  quiet.handle(command::Start{ca_mic()});
  ASSERT_TRUE(quiet.audio->speakers_only());
  quiet.drain();
  quiet.handle(command::SwitchDevices{ca_mic()});
  EXPECT_EQ(quiet.pipelines.size(), 1u);
  EXPECT_TRUE(quiet.drain().empty());
}

TEST(CallAudioTest, ALostDeviceReopensTheWantedSetUp) {
  H h;
  h.handle(command::Start{ca_tone()});
  h.drain();
  h.current->stats().device_lost.store(1);
  h.audio->second();
  ASSERT_EQ(h.pipelines.size(), 2u);
  EXPECT_TRUE(h.pipelines[0]->closed);
  EXPECT_EQ(h.kinds(), (std::vector{H::kind<event::AudioLost>(), H::kind<event::AudioClosed>(),
                                    H::kind<event::AudioOpen>()}));
}

TEST(CallAudioTest, StalledSpeakersTripTheWatchdogOnceAndReopen) {
  H h;
  h.handle(command::Start{ca_tone()});
  auto& stats = h.current->stats();
  for (int i = 1; i <= 3; ++i) {  // callbacks advance
    stats.frames.store(100 * i);
    stats.capture_callbacks.store(100 * i);
    stats.render_callbacks.store(100 * i);
    h.audio->second();
    h.now += 1s;
  }
  stats.frames.store(400);
  stats.capture_callbacks.store(400);
  h.audio->second();  // the speakers stopped a second ago
  std::vector<std::string> stalls;
  for (auto& e : h.drain())
    if (auto* s = std::get_if<event::AudioStalled>(&e)) stalls.push_back(s->what);
  EXPECT_EQ(stalls, std::vector<std::string>{"speakers"});
  EXPECT_EQ(h.pipelines.size(), 2u);
  // The new pipeline's counters start again: no second report.
  h.now += 1s;
  h.audio->second();
  for (auto& e : h.drain()) EXPECT_FALSE(std::holds_alternative<event::AudioStalled>(e));
}

// The snapshot the end of a call asks for judges nothing: a pipeline that stood still
// is not reopened for it, and the capture pause it shows is still the next second's.
TEST(CallAudioTest, TheSnapshotBetweenSecondsIsOnlyASnapshot) {
  H h;
  h.audio->report_stats();
  EXPECT_TRUE(h.drain().empty()) << "no audio, no snapshot";
  h.handle(command::Start{ca_tone()});
  auto& stats = h.current->stats();
  stats.frames.store(100);
  h.audio->second();
  h.drain();
  h.now += 10s;  // the process stood still; its callbacks with it
  stats.max_gap_us.store(10'000'000);
  stats.max_capture_gap_us.store(300'000);
  h.audio->report_stats();
  const auto events = h.drain();
  ASSERT_EQ(events.size(), 1u);
  ASSERT_TRUE(std::holds_alternative<event::AudioStats>(events[0]));
  EXPECT_EQ(std::get<event::AudioStats>(events[0]).max_gap_us, 10'000'000u);
  EXPECT_EQ(std::get<event::AudioStats>(events[0]).max_capture_pause_us, 300'000u);
  EXPECT_EQ(h.pipelines.size(), 1u);
  stats.frames.store(200);
  stats.capture_callbacks.store(200);
  stats.render_callbacks.store(200);
  h.audio->second();
  bool pause_kept = false;
  for (auto& e : h.drain())
    if (auto* a = std::get_if<event::AudioStats>(&e)) pause_kept = a->max_capture_pause_us == 300'000u;
  EXPECT_TRUE(pause_kept);
}

TEST(CallAudioTest, SettingsAreRememberedWhileClosedAndReplayedInOrder) {
  H h;
  audio::Tuning tuning;
  tuning.target_dbfs = NAN;
  tuning.speak_hold_ms = 349.5f;
  const EngineCommand settings[] = {
      command::SetDeafened{true},
      command::SetInputGain{0.5f},
      command::SetOutputGain{0.25f},
      command::SetGain{UserId(7), 2.0f},
      command::SetFriendLeveling{UserId(7), audio::Leveling::Firm},
      command::SetFriendLeveling{UserId(8), std::nullopt},
      command::SetDenoise{false},
      command::SetNormalize{false},
      command::SetTuning{tuning},
      command::SetAgc{false},
      command::SetCompressor{audio::Compressor::Off},
      command::SetLeveling{audio::Leveling::Gentle},
      command::SetEchoGuard{false},
      command::SetJitter{audio::JitterMode::fixed(0)},
      command::SetSoundsLevel{0.3f},
  };
  for (auto c : settings) EXPECT_TRUE(h.handle(c));
  EXPECT_TRUE(h.pipelines.empty());
  EXPECT_EQ(h.audio->settings().tuning.target_dbfs, -20.0f);
  EXPECT_FALSE(h.audio->settings().friend_leveling.contains(UserId(8)));

  h.handle(command::Start{ca_tone()});
  const auto& log = *h.last();
  std::vector<std::uint32_t> tags;
  for (const auto& c : log.sent) tags.push_back(c.tag());
  // SetMuted, SetDeafened, SetInputGain, SetOutputGain, SetDenoise, SetNormalize, SetLeveling,
  // SetTuning, SetGate, SetAgc, SetCompressor, SetEchoGuard, SetSoundsLevel, SetJitter,
  // SetFriendLeveling, SetPeerGain; twice (the friends added in between, and the links' expected
  // loss as they take the audio), then the mute.
  const std::vector<std::uint32_t> replay{4, 5, 6, 7, 8, 9, 16, 10, 11, 12, 13, 18, 22, 19, 17, 3};
  ASSERT_GE(tags.size(), replay.size() * 2 + 1);
  EXPECT_EQ(std::vector(tags.begin(), tags.begin() + 16), replay);
  EXPECT_EQ(tags[16], 14u);
  EXPECT_EQ(std::vector(tags.begin() + 17, tags.begin() + 33), replay);
  EXPECT_EQ(log.last<cmd::SetJitter>()->mode, audio::JitterMode::fixed(1));
  EXPECT_EQ(log.last<cmd::SetTuning>()->tuning.target_dbfs, -20.0f);
  EXPECT_EQ(log.last<cmd::SetFriendLeveling>()->preset, 2);
  EXPECT_EQ(log.last<cmd::SetExpectedLoss>()->percent, 10);

  // While open a setting goes straight through; a friend without a preset follows the global one.
  h.handle(command::SetJitter{audio::JitterMode::fixed(500)});
  EXPECT_EQ(log.last<cmd::SetJitter>()->mode, audio::JitterMode::fixed(20));
  h.handle(command::SetFriendLeveling{UserId(9), std::nullopt});
  EXPECT_EQ(log.last<cmd::SetFriendLeveling>()->preset, audio::kFollowGlobalLeveling);
  const std::size_t before = log.sent.size();
  h.handle(command::SetMeter{true});
  EXPECT_EQ(log.sent.size(), before);  // the meter is the engine's own
}

TEST(CallAudioTest, AnAlertOpensTheSpeakersAloneAndGivesThemBackAfterTheCue) {
  H h;
  h.handle(command::Alert{audio::SoundCue::Joined, ca_mic()});
  ASSERT_TRUE(h.audio->open());
  EXPECT_TRUE(silent_source(h.last()->config));  // an alert never opens the microphone
  EXPECT_EQ(h.last()->last<cmd::Cue>()->cue, audio::SoundCue::Joined);
  EXPECT_EQ(h.audio->next_deadline(), h.now + 500ms);  // 300 ms of cue and 200 ms more
  h.advance(500ms);
  EXPECT_EQ(h.audio->next_deadline(), h.now + 400ms);
  h.advance(400ms);
  EXPECT_FALSE(h.audio->open());

  // During a call the cue only joins: the call's devices stay.
  h.handle(command::Start{ca_tone()});
  h.handle(command::Alert{audio::SoundCue::Message, ca_tone("elsewhere")});
  EXPECT_EQ(h.pipelines.size(), 2u);
  // Without working speakers the alert is dropped.
  H broken;
  broken.fail_opens = 2;
  broken.handle(command::Alert{audio::SoundCue::Left, ca_tone()});
  EXPECT_FALSE(broken.audio->owners().any());
}

TEST(CallAudioTest, TheMonitorLingersThreeHundredMillisecondsOnce) {
  H h;
  h.handle(command::Monitor{std::nullopt});  // not monitoring: nothing
  EXPECT_EQ(h.audio->next_deadline(), std::nullopt);
  h.handle(command::Monitor{ca_tone()});
  ASSERT_TRUE(h.audio->open());
  h.handle(command::Monitor{std::nullopt});
  h.now += 100ms;
  h.handle(command::Monitor{std::nullopt});  // the first deadline stands
  EXPECT_EQ(h.audio->next_deadline(), h.now + 200ms);
  h.advance(200ms);
  EXPECT_FALSE(h.audio->owners().monitor);
  h.advance(400ms);
  EXPECT_FALSE(h.audio->open());
}

TEST(CallAudioTest, TheTickReportsEchoMeterAndOurSpeech) {
  H h;
  h.handle(command::Start{ca_mic()});
  h.handle(command::SetMeter{true});
  h.drain();
  auto& s = h.current->stats();
  s.capture_peak.store(0.5f);
  s.voice_probability.store(0.9f);
  h.audio->tick_50ms();  // even tick: no meter yet; speech starts
  h.now += 50ms;
  s.leaking.store(1);
  s.echo_lag_ms.store(120);
  h.audio->tick_50ms();
  auto events = h.drain();
  std::vector<std::size_t> kinds;
  for (auto& e : events) kinds.push_back(e.index());
  EXPECT_EQ(kinds,
            (std::vector{H::kind<event::Speaking>(), H::kind<event::Meter>(), H::kind<event::EchoGuard>()}));
  // Closing the audio reports us silent and the leak over.
  h.handle(command::Stop{});
  h.advance(400ms);
  std::vector<std::size_t> closing;
  for (auto& e : h.drain()) closing.push_back(e.index());
  EXPECT_EQ(closing, (std::vector{H::kind<event::AudioClosed>(), H::kind<event::Speaking>(),
                                  H::kind<event::EchoGuard>()}));
}

TEST(CallAudioTest, DebugAudioRecordsOnlyWhileTheCallOwnsAnOpenPipeline) {
  H h;
  h.handle(command::Monitor{ca_tone()});
  h.handle(command::SetDebugAudio{DebugSettings{true, false, std::nullopt}});
  EXPECT_TRUE(h.last()->all<cmd::SetDebugTap>().empty());
  h.handle(command::Start{ca_tone()});
  auto taps = h.last()->all<cmd::SetDebugTap>();
  ASSERT_EQ(taps.size(), 1u);
  EXPECT_TRUE(taps[0].ring.has_value());
  // A reopen moves the recorder to the new pipeline.
  h.current->stats().device_lost.store(1);
  h.audio->second();
  ASSERT_EQ(h.pipelines.size(), 2u);
  taps = h.last()->all<cmd::SetDebugTap>();
  ASSERT_EQ(taps.size(), 1u);
  EXPECT_TRUE(taps[0].ring.has_value());
  h.handle(command::SetDebugAudio{DebugSettings{false, false, std::nullopt}});
  taps = h.last()->all<cmd::SetDebugTap>();
  ASSERT_EQ(taps.size(), 2u);
  EXPECT_FALSE(taps[1].ring.has_value());
}

TEST(CallAudioTest, AClipThatIsNoVoiceMessageIsRefusedWithoutOpeningAnything) {
  H h;
  auto bytes = std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{1, 2, 3});
  h.handle(command::PlayClip{"clip-1", bytes, ca_tone(), 0});
  auto events = h.drain();
  ASSERT_EQ(events.size(), 1u);
  auto* state = std::get_if<event::ClipState>(&events[0]);
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(state->id, "clip-1");
  EXPECT_TRUE(state->error.has_value());
  EXPECT_TRUE(h.pipelines.empty());
  // A note whose devices do not open fails at once and lets the owner go.
  h.fail_opens = 2;
  h.handle(command::Record{RecordStart{ca_mic()}});
  events = h.drain();
  ASSERT_FALSE(events.empty());
  auto* note = std::get_if<event::VoiceNote>(&events.back());
  ASSERT_NE(note, nullptr);
  EXPECT_EQ(std::get<std::string>(note->outcome), "the microphone could not open");
  EXPECT_FALSE(h.audio->owners().clip);
}

TEST(CallAudioTest, TurnTimeoutsGiveOneTroubleEventASecondWithOrWithoutAudio) {
  auto counter = std::make_shared<std::uint64_t>(3);  // time-outs before the engine started
  AudioServices turn;
  turn.turn_timeouts = [counter] { return *counter; };
  H h(turn);
  auto troubles = [&] {
    std::size_t n = 0;
    for (auto& e : h.drain())
      if (auto* t = std::get_if<event::Trouble>(&e)) n += t->what == "turn_timeout";
    return n;
  };
  h.audio->second();
  EXPECT_EQ(troubles(), 0u);
  *counter += 2;  // two in one second
  h.audio->second();
  EXPECT_EQ(troubles(), 1u);
  h.audio->second();
  EXPECT_EQ(troubles(), 0u);
}

TEST(CallAudioTest, LinkCommandsAreNotTheAudioControls) {
  H h;
  EXPECT_FALSE(h.handle(command::Call{UserId(3)}));
  EXPECT_FALSE(h.handle(command::CloseAll{}));
  EXPECT_FALSE(h.handle(command::Shutdown{}));
}

}  // namespace
}  // namespace zelko::voice::engine
