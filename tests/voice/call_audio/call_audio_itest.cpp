// The engine's audio control on a private sound server: the owners' idle close and reuse
// through the engine thread, open failures retried until the devices open, speakers only
// until the microphone comes back, a device switch whose RTP numbering runs on with the
// marker after it, a removed default sink reopened on the new default, and a stalled
// capture stream caught once by the watchdog.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <thread>

#include "../../audio/pulse_suite.hpp"
#include "../media/fake_track.hpp"
#include "voice/call_audio/call_audio.hpp"
#include "voice/engine/engine_loop.hpp"
#include "voice/rehearsal/env_switches.hpp"

namespace zelko::voice::engine {
namespace {

using namespace std::chrono_literals;

class PulseAudioControl : public test::PulseSuite<PulseAudioControl> {};

audio::AudioSource tone_source() { return audio::AudioSource{audio::AudioSource::Tone{440.0f}}; }
audio::AudioSource mic_source() { return audio::AudioSource{audio::AudioSource::Microphone{}}; }

bool ca_silent_source(const EngineConfig& c) {
  return std::holds_alternative<audio::AudioSource::Silence>(c.source.value);
}

EngineConfig pulse_config(audio::AudioSource source, std::optional<std::string> output = "Zelko_Null") {
  EngineConfig c;
  c.source = std::move(source);
  if (std::holds_alternative<audio::AudioSource::Microphone>(c.source.value)) c.input_device = "Zelko_Mic";
  c.output_device = std::move(output);
  c.pipeline.gate = audio::Gate::open();
  return c;
}

// CallAudio on the real devices, driven as the run loop drives it.
struct PulseRig {
  explicit PulseRig(AudioServices services = real_audio_services()) {
    auto [etx, erx] = unbounded_channel<EngineEvent>();
    auto [ntx, nrx] = unbounded_channel<EngineNotice>();
    events = std::move(erx);
    notices = std::move(nrx);
    links = std::make_unique<PeerLinks>(VoiceConfig{}, ntx, etx);
    audio = std::make_unique<CallAudio>(*links, ntx, std::move(services));
  }
  ~PulseRig() {
    audio.reset();
    links.reset();
  }
  // Runs the deadlines and the once-a-second work for a while, keeping every event.
  void run_for(Duration d) {
    const Instant end = Clock::now() + d;
    while (Clock::now() < end) {
      audio->on_deadlines();
      for (;;) {
        auto [state, n] = notices.try_recv();
        if (state != RecvState::Value) break;
        audio->on_notice(*n);
      }
      if (Clock::now() >= next_second) {
        audio->second();
        next_second = Clock::now() + 1s;
      }
      drain();
      std::this_thread::sleep_for(10ms);
    }
  }
  template <class T>
  bool run_until_event(Duration limit) {
    const std::size_t seen = count<T>();
    const Instant end = Clock::now() + limit;
    while (Clock::now() < end) {
      run_for(20ms);
      if (count<T>() > seen) return true;
    }
    return false;
  }
  void drain() {
    for (;;) {
      auto [state, e] = events.try_recv();
      if (state != RecvState::Value) return;
      seen.push_back(std::move(*e));
    }
  }
  template <class T>
  std::size_t count() const {
    std::size_t n = 0;
    for (const auto& e : seen) n += std::holds_alternative<T>(e);
    return n;
  }
  template <class T>
  std::vector<T> all() const {
    std::vector<T> out;
    for (const auto& e : seen)
      if (auto* v = std::get_if<T>(&e)) out.push_back(*v);
    return out;
  }
  // The devices open on a thread of their own; the checks that follow a
  // command look at the devices it left open, so wait for that open to end.
  bool handle(EngineCommand c) {
    const bool handled = audio->handle_command(c);
    const Instant end = Clock::now() + 10s;
    while (audio->opening() && Clock::now() < end) run_for(10ms);
    return handled;
  }

  boost::asio::io_context io;
  Receiver<EngineEvent> events;
  Receiver<EngineNotice> notices;
  std::unique_ptr<PeerLinks> links;
  std::unique_ptr<CallAudio> audio;
  std::vector<EngineEvent> seen;
  Instant next_second = Clock::now() + 1s;
};

TEST_F(PulseAudioControl, TheEngineReusesTheDevicesWithinTheIdleDelayAndClosesThemAfterIt) {
  const std::size_t playing_before = server_->count("sink-inputs");
  std::optional<EngineHandle> handle;
  {
    auto started = start_engine(VoiceConfig{});
    ASSERT_TRUE(started);
    handle.emplace(std::move(*started));
  }
  auto& engine = *handle;
  std::vector<EngineEvent> seen;
  auto collect = [&](Duration d) {
    const Instant end = Clock::now() + d;
    while (Clock::now() < end) {
      for (;;) {
        auto [state, e] = engine.events().try_recv();
        if (state != RecvState::Value) break;
        seen.push_back(std::move(*e));
      }
      std::this_thread::sleep_for(10ms);
    }
  };
  auto count_open_closed = [&] {
    std::pair<int, int> n{0, 0};
    for (auto& e : seen) {
      n.first += std::holds_alternative<event::AudioOpen>(e);
      n.second += std::holds_alternative<event::AudioClosed>(e);
    }
    return n;
  };
  // Until the counts are what is waited for (a loaded machine takes up to a
  // second to open), bounded.
  auto collect_until = [&](std::pair<int, int> wanted) {
    for (const Instant end = Clock::now() + 10s; count_open_closed() != wanted && Clock::now() < end;)
      collect(10ms);
    return count_open_closed();
  };
  ASSERT_FALSE(engine.commands().try_send(command::SetMeter{true}));
  ASSERT_FALSE(engine.commands().try_send(command::Start{pulse_config(tone_source())}));
  ASSERT_EQ(collect_until({1, 0}), std::pair(1, 0));
  EXPECT_EQ(server_->count("sink-inputs"), playing_before + 1);
  collect(500ms);  // the meter runs

  // A Start queued right behind the Stop comes well within its 400 ms, however
  // the machine is loaded.
  ASSERT_FALSE(engine.commands().try_send(command::Stop{}));
  ASSERT_FALSE(engine.commands().try_send(command::Start{pulse_config(tone_source())}));
  collect(700ms);  // past the 400 ms the Stop scheduled
  EXPECT_EQ(count_open_closed(), std::pair(1, 0));
  EXPECT_EQ(server_->count("sink-inputs"), playing_before + 1);

  const Instant stopped = Clock::now();
  ASSERT_FALSE(engine.commands().try_send(command::Stop{}));
  EXPECT_EQ(collect_until({1, 1}), std::pair(1, 1));
  EXPECT_GE(Clock::now() - stopped, 400ms);  // not before the idle delay
  EXPECT_EQ(server_->count("sink-inputs"), playing_before);
  // The loop's 50 ms tick ran the meter (every 100 ms) and its second the statistics.
  std::size_t meters = 0, stats = 0;
  for (auto& e : seen) {
    meters += std::holds_alternative<event::Meter>(e);
    stats += std::holds_alternative<event::AudioStats>(e);
  }
  EXPECT_GE(meters, 10u);
  EXPECT_GE(stats, 1u);

  // Dropping the handle with the audio open closes it before the engine thread ends.
  ASSERT_FALSE(engine.commands().try_send(command::Start{pulse_config(tone_source())}));
  EXPECT_EQ(collect_until({2, 1}), std::pair(2, 1));
  EXPECT_EQ(server_->count("sink-inputs"), playing_before + 1);
  handle.reset();
  EXPECT_EQ(server_->count("sink-inputs"), playing_before);
}

TEST_F(PulseAudioControl, TwoFailedOpensAreRetriedUntilTheDevicesOpen) {
  // ZELKO_DEV_AUDIO_FAIL=2, read the way the engine reads it, for this engine alone.
  auto left = std::make_shared<std::atomic<std::uint64_t>>(env::read_count("2", 1u << 31));
  AudioServices services = real_audio_services();
  services.dev_audio_fail = [left]() -> std::optional<std::string> {
    std::uint64_t n = left->load();
    while (n > 0 && !left->compare_exchange_weak(n, n - 1)) {
    }
    if (n == 0) return std::nullopt;
    return std::string(kDevAudioFailError);
  };
  PulseRig rig(services);
  const Instant started = Clock::now();
  rig.handle(command::Start{pulse_config(tone_source())});
  EXPECT_EQ(rig.count<event::AudioFailed>(), 0u);  // still in the channel
  ASSERT_TRUE(rig.run_until_event<event::AudioOpen>(15s));
  EXPECT_GE(Clock::now() - started, 2400ms);       // 500 ms, then 2 s
  EXPECT_EQ(rig.count<event::AudioFailed>(), 1u);  // the first failure only
  EXPECT_EQ(rig.audio->failed_opens(), 0u);
  EXPECT_TRUE(rig.audio->open());
}

TEST_F(PulseAudioControl, SpeakersOnlyUntilTheMicrophoneOpensAtTheRetry) {
  // ZELKO_DEV_NO_MIC=2: the microphone fails for 2 s from its first open.
  auto fault = std::make_shared<DelayedFault>(env::read_seconds("2"));
  AudioServices services = real_audio_services();
  services.dev_no_mic = [fault](Instant now) { return now < fault->moment(now); };
  PulseRig rig(services);
  rig.handle(command::Start{pulse_config(mic_source())});
  rig.drain();
  ASSERT_TRUE(rig.audio->open());
  ASSERT_TRUE(rig.audio->speakers_only());
  auto reasons = rig.all<event::SpeakersOnly>();
  ASSERT_EQ(reasons.size(), 1u);
  EXPECT_EQ(reasons[0].reason, std::string(kDevNoMicError));

  // The retry comes 10 s after the speakers-only open, and the microphone works by then.
  rig.run_for(9s);
  EXPECT_TRUE(rig.audio->speakers_only());
  ASSERT_TRUE(rig.run_until_event<event::SpeakersOnly>(10s));
  EXPECT_FALSE(rig.audio->speakers_only());
  EXPECT_EQ(rig.all<event::SpeakersOnly>().back().reason, std::nullopt);
  EXPECT_TRUE(
      std::holds_alternative<audio::AudioSource::Microphone>(rig.audio->opened()->config.source.value));
}

TEST_F(PulseAudioControl, ADeviceSwitchKeepsTheRtpNumberingWithTheMarkerAfterIt) {
  const std::string second_sink = server_->load_module(
      {"module-null-sink", "sink_name=zelko_other", "sink_properties=device.description=Zelko_Other"});
  ASSERT_FALSE(second_sink.empty());
  // A null sink without a stream of its own stalls and then bursts.
  const pid_t keeper = server_->spawn_kept(
      {"/usr/bin/pacat", "--playback", "--latency-msec=10", "-d", "zelko_other", "/dev/zero"});
  ASSERT_TRUE(server_->wait_running("sinks", "zelko_other"));
  PulseRig rig;
  rig.handle(command::Start{pulse_config(tone_source())});
  ASSERT_TRUE(rig.audio->open());
  // When the old devices' last packet and the new devices' first one were written.
  std::atomic<Clock::rep> last_old{0};
  std::atomic<Clock::rep> first_new{0};
  auto before = std::make_shared<testing::FakeTrack>();
  before->before_write = [&] { last_old.store(Clock::now().time_since_epoch().count()); };
  auto give_track = [&](const std::shared_ptr<testing::FakeTrack>& track) {
    TxTrack entry;
    entry.user = UserId(5);
    entry.track = track;
    entry.red_switch = std::make_shared<std::atomic<std::uint8_t>>(0);
    entry.ssrc = 0x5eed;
    entry.active = true;
    std::lock_guard lock(rig.audio->opened()->tx_tracks->mutex);
    rig.audio->opened()->tx_tracks->tracks.push_back(std::move(entry));
  };
  give_track(before);
  rig.run_for(600ms);
  rig.handle(command::SwitchDevices{pulse_config(tone_source(), "Zelko_Other")});
  ASSERT_TRUE(rig.audio->open());
  auto after = std::make_shared<testing::FakeTrack>();
  after->before_write = [&] {
    Clock::rep unset = 0;
    first_new.compare_exchange_strong(unset, Clock::now().time_since_epoch().count());
  };
  give_track(after);
  // The new devices take a few hundred milliseconds to start on a loaded machine,
  // more while the new null sink still renders its idle blocks.
  for (const Instant end = Clock::now() + 5s; after->packets().size() < 10 && Clock::now() < end;)
    rig.run_for(50ms);
  rig.audio.reset();
  rig.drain();
  EXPECT_EQ(rig.count<event::DevicesSwitched>(), 1u);

  const auto old_packets = before->packets();
  const auto new_packets = after->packets();
  ASSERT_GE(old_packets.size(), 20u);
  ASSERT_GE(new_packets.size(), 10u);
  const auto& last = old_packets.back().header;
  const auto& first = new_packets.front().header;
  EXPECT_EQ(first.ssrc, last.ssrc);
  EXPECT_EQ(static_cast<std::uint16_t>(first.sequence_number - last.sequence_number), 1);
  EXPECT_TRUE(first.marker);
  const std::uint32_t steps = (first.timestamp - last.timestamp) / 480;
  EXPECT_EQ((first.timestamp - last.timestamp) % 480, 0u);
  EXPECT_GE(steps, 1u);
  // The jump is the time the new devices took to start, however long that was on this machine;
  // the two packets' writes, timed here, may each come late by what a loaded machine holds
  // the send thread back, so a quarter of the gap is left for that (the fault is a jump of
  // one frame across a switch of tens of them).
  const auto gap = Clock::duration(first_new.load() - last_old.load());
  const auto gap_frames = static_cast<std::int64_t>(gap / 10ms);
  EXPECT_NEAR(static_cast<std::int64_t>(steps), gap_frames, std::max<std::int64_t>(2, gap_frames / 4))
      << "the timestamps left real time";
  for (std::size_t i = 1; i < new_packets.size(); ++i) {
    const auto& h = new_packets[i].header;
    EXPECT_EQ(static_cast<std::uint16_t>(h.sequence_number - new_packets[i - 1].header.sequence_number), 1);
    EXPECT_GT(h.timestamp - new_packets[i - 1].header.timestamp, 0u);
  }
  server_->stop(keeper);
  server_->unload_module(second_sink);
}

TEST_F(PulseAudioControl, ARemovedDefaultSinkReopensOnTheNewDefault) {
  const std::string module = server_->load_module(
      {"module-null-sink", "sink_name=zelko_gone", "sink_properties=device.description=Zelko_Gone"});
  ASSERT_FALSE(module.empty());
  server_->run({"/usr/bin/pactl", "set-default-sink", "zelko_gone"});
  PulseRig rig;
  rig.handle(command::Start{pulse_config(tone_source(), std::nullopt)});
  rig.drain();
  ASSERT_TRUE(rig.audio->open());
  const std::string first_output = rig.all<event::AudioOpen>().back().output;
  rig.run_for(300ms);
  server_->unload_module(module);
  ASSERT_TRUE(rig.run_until_event<event::AudioLost>(10s));
  if (rig.count<event::AudioOpen>() < 2) {
    ASSERT_TRUE(rig.run_until_event<event::AudioOpen>(10s));
  }
  ASSERT_TRUE(rig.audio->open());
  const auto opens = rig.all<event::AudioOpen>();
  ASSERT_EQ(opens.size(), 2u);
  EXPECT_NE(opens.back().output, first_output);
  EXPECT_EQ(rig.count<event::AudioFailed>(), 0u);
  // The new default is the one in use: no further reopen.
  rig.run_for(2500ms);
  EXPECT_EQ(rig.count<event::AudioOpen>(), 2u);
}

TEST_F(PulseAudioControl, AVoiceNoteRecordsFromTheMicrophoneAndPlaysBackAsAClip) {
  PulseRig rig;
  const Instant asked = Clock::now();
  rig.handle(command::Record{RecordStart{pulse_config(mic_source())}});
  const Instant opened = Clock::now();
  ASSERT_TRUE(rig.audio->open());
  EXPECT_TRUE(rig.audio->owners().clip);
  rig.run_for(1200ms);
  const Instant finishing = Clock::now();
  rig.handle(command::Record{RecordFinish{}});
  const Instant finished = Clock::now();
  ASSERT_TRUE(rig.run_until_event<event::VoiceNote>(10s));
  EXPECT_GE(rig.count<event::VoiceNoteLevel>(), 1u);
  const auto notes = rig.all<event::VoiceNote>();
  auto* note = std::get_if<RecordedNote>(&notes.back().outcome);
  ASSERT_NE(note, nullptr);
  EXPECT_FALSE(note->auto_stopped);
  // As long as the microphone ran for it: no longer than from the ask to the
  // finish (a frame's rounding aside), and most of the time between the open
  // and the finish (its first sound comes some tens of milliseconds after the
  // open; half a second is left for a loaded machine).
  const auto ms = [](Clock::duration d) {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  };
  EXPECT_LE(note->length_ms, ms(finished - asked) + 100);
  EXPECT_GE(note->length_ms + 500, ms(finishing - opened));
  EXPECT_EQ(note->waveform.size(), 96u);
  EXPECT_FALSE(rig.audio->owners().clip);

  // The note as a clip, from 500 ms in: it plays out and lets the owner go.
  auto bytes = std::make_shared<const std::vector<std::uint8_t>>(note->file);
  rig.handle(command::PlayClip{"note-1", bytes, pulse_config(mic_source()), 500});
  ASSERT_TRUE(rig.audio->open());
  EXPECT_TRUE(rig.audio->owners().clip);
  EXPECT_TRUE(ca_silent_source(rig.audio->opened()->config));  // a clip never opens the microphone
  ASSERT_TRUE(rig.run_until_event<event::ClipState>(10s));
  const auto state = rig.all<event::ClipState>().back();
  EXPECT_EQ(state.id, "note-1");
  EXPECT_EQ(state.error, std::nullopt);
  EXPECT_FALSE(rig.audio->owners().clip);
  rig.run_for(500ms);
  EXPECT_FALSE(rig.audio->open());  // closed 400 ms after the last owner
}

TEST_F(PulseAudioControl, ADebugSnapshotIsWrittenAsAPairAndHandedOn) {
  const auto dir = server_->dir() / "captures";
  PulseRig rig;
  rig.handle(command::SetDebugAudio{DebugSettings{true, true, dir}});
  rig.handle(command::Start{pulse_config(mic_source())});
  ASSERT_TRUE(rig.audio->open());
  rig.run_for(1s);
  rig.handle(command::DebugSnapshot{CaptureReason::Dev});
  ASSERT_TRUE(rig.run_until_event<event::DebugAudioWritten>(10s));
  const auto capture = rig.all<event::DebugAudioWritten>().back().capture;
  EXPECT_EQ(capture.reason, CaptureReason::Dev);
  EXPECT_GT(capture.wav.size(), 44u + 2 * 3 * 48000);  // at least 2 s of three channels
  std::size_t wav = 0, json = 0;
  for (const auto& f : std::filesystem::directory_iterator(dir)) {
    const auto name = f.path().filename().string();
    EXPECT_NE(name.find("-dev."), std::string::npos) << name;
    wav += f.path().extension() == ".wav";
    json += f.path().extension() == ".json";
  }
  EXPECT_EQ(wav, 1u);
  EXPECT_EQ(json, 1u);
}

TEST_F(PulseAudioControl, AStalledCaptureTripsTheWatchdogOnce) {
  PulseRig rig;
  rig.handle(command::Start{pulse_config(mic_source())});
  ASSERT_TRUE(rig.audio->open());
  ASSERT_FALSE(rig.audio->speakers_only());
  rig.run_for(2500ms);  // the trackers see the callbacks advance
  ASSERT_EQ(rig.count<event::AudioStalled>(), 0u);
  // A suspended source stops its callbacks without an error.
  server_->run({"/usr/bin/pactl", "suspend-source", test::PulseServer::kSource, "1"});
  ASSERT_TRUE(rig.run_until_event<event::AudioStalled>(10s));
  rig.run_for(3s);
  server_->run({"/usr/bin/pactl", "suspend-source", test::PulseServer::kSource, "0"});
  const auto stalls = rig.all<event::AudioStalled>();
  ASSERT_EQ(stalls.size(), 1u);
  EXPECT_EQ(stalls[0].what, "microphone");
  EXPECT_EQ(rig.count<event::AudioLost>(), 1u);  // the watchdog's reopen
}

}  // namespace
}  // namespace zelko::voice::engine
