// The device session on its own, over fake devices with the time passed in: the run of open
// retries from the first failure to the open, started afresh by a device loss, and when a
// new default microphone is tried at once.
#include "voice/call_audio/device_session.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "fake_devices.hpp"
#include "voice/rehearsal/env_switches.hpp"

namespace zelko::voice::engine {
namespace {

using namespace std::chrono_literals;

// The session with the pieces it stands on, as CallAudio builds them.
struct SessionRig : testing::FakeDevices {
  explicit SessionRig(const AudioServices& extra = {}) : services_kept(services(extra)) {
    auto [etx, erx] = unbounded_channel<EngineEvent>();
    auto [ntx, nrx] = unbounded_channel<EngineNotice>();
    events = std::move(erx);
    links = std::make_unique<PeerLinks>(VoiceConfig{}, ntx, etx);
    link_audio = std::make_unique<LinkAudio>(*links);
    supervisor = std::make_unique<AudioSupervisor>(*link_audio, services_kept);
    session =
        std::make_unique<DeviceSession>(*link_audio, *supervisor, ntx, services_kept, [this] { return now; });
  }
  ~SessionRig() {
    session.reset();
    supervisor.reset();
    link_audio.reset();
    links.reset();
  }
  // The failures and opens reported since the last look.
  std::vector<std::string> outcomes() {
    std::vector<std::string> out;
    for (;;) {
      auto [state, e] = events.try_recv();
      if (state != RecvState::Value) return out;
      if (auto* failed = std::get_if<event::AudioFailed>(&*e)) out.push_back("failed: " + failed->message);
      if (std::holds_alternative<event::AudioOpen>(*e)) out.push_back("open");
    }
  }
  void start(EngineConfig config) {
    EngineCommand c = command::Start{std::move(config)};
    ASSERT_TRUE(session->handle_command(c));
  }
  // Moves to the next deadline and serves it; how far that was.
  Duration to_next_deadline() {
    const auto due = session->next_deadline();
    if (!due) return Duration::max();
    const Duration step = *due - now;
    now = *due;
    session->on_deadlines();
    return step;
  }

  boost::asio::io_context io;
  AudioServices services_kept;
  Receiver<EngineEvent> events;
  std::unique_ptr<PeerLinks> links;
  std::unique_ptr<LinkAudio> link_audio;
  std::unique_ptr<AudioSupervisor> supervisor;
  std::unique_ptr<DeviceSession> session;
  Instant now = Instant{} + 1000s;
};

EngineConfig tone_config() {
  EngineConfig c;
  c.source.value = audio::AudioSource::Tone{440.0f};
  return c;
}

// Refuses the next `left` opens the way ZELKO_DEV_AUDIO_FAIL does, before any device.
AudioServices refusing(std::shared_ptr<int> left) {
  AudioServices s;
  s.dev_audio_fail = [left]() -> std::optional<std::string> {
    if (*left == 0) return std::nullopt;
    --*left;
    return std::string(kDevAudioFailError);
  };
  return s;
}

TEST(DeviceSessionTest, OpenRetriesWaitHalfASecondThenTwoThenFiveUntilTheDevicesOpen) {
  auto left = std::make_shared<int>(5);
  SessionRig rig(refusing(left));
  rig.start(tone_config());
  EXPECT_EQ(rig.outcomes(), std::vector<std::string>{"failed: " + std::string(kDevAudioFailError)});
  std::vector<Duration> waits;
  while (!rig.session->open() && waits.size() < 8) waits.push_back(rig.to_next_deadline());
  EXPECT_EQ(waits, (std::vector<Duration>{500ms, 2s, 5s, 5s, 5s}));
  // Only the first failure of the run was reported.
  EXPECT_EQ(rig.outcomes(), std::vector<std::string>{"open"});
  EXPECT_EQ(rig.session->failed_opens(), 0u);
  EXPECT_EQ(rig.session->next_deadline(), std::nullopt);

  // A loss starts a new run: its first failure is reported again and retried after 500 ms.
  *left = 1;
  rig.session->on_audio_lost();
  EXPECT_FALSE(rig.session->open());
  EXPECT_EQ(rig.outcomes(), std::vector<std::string>{"failed: " + std::string(kDevAudioFailError)});
  EXPECT_EQ(rig.to_next_deadline(), 500ms);
  EXPECT_TRUE(rig.session->open());
}

TEST(DeviceSessionTest, ANewDefaultMicrophoneIsTriedAtOnceOnlyInSpeakersOnlyMode) {
  using Ids = audio::device::DefaultIds;
  struct Case {
    const char* what;
    bool mic_broken;                    // speakers only from the start
    std::optional<Ids> at_start;        // the defaults when the session opened
    std::optional<DefaultDevices> now;  // the defaults the second sees
    bool tried_now;
  };
  const Case cases[] = {
      {"a new default microphone", true, Ids{"mic-a", "out"}, DefaultDevices{"mic-b", "out"}, true},
      {"the first default microphone seen", true, std::nullopt, DefaultDevices{"mic-b", "out"}, true},
      {"the same default microphone", true, Ids{"mic-a", "out"}, DefaultDevices{"mic-a", "out"}, false},
      {"the default microphone gone", true, Ids{"mic-a", "out"}, DefaultDevices{std::nullopt, "out"}, false},
      {"the defaults not readable", true, Ids{"mic-a", "out"}, std::nullopt, false},
      {"the microphone in use", false, Ids{"mic-a", "out"}, DefaultDevices{"mic-b", "out"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SessionRig rig;
    rig.mic_broken = c.mic_broken;
    rig.defaults = c.at_start;
    EngineConfig mic;
    mic.source.value = audio::AudioSource::Microphone{};
    rig.start(mic);
    ASSERT_TRUE(rig.session->open());
    ASSERT_EQ(rig.session->speakers_only(), c.mic_broken);
    rig.now += 3s;
    rig.session->watch_default_microphone(c.now, rig.now);
    const auto due = rig.session->next_deadline();
    EXPECT_EQ(due == rig.now, c.tried_now);
    if (c.mic_broken && !c.tried_now) {
      EXPECT_EQ(due, rig.now + 7s);  // the ten-second cadence stands
    }
  }
}

}  // namespace
}  // namespace zelko::voice::engine
