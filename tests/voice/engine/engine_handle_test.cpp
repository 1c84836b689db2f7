/*
 * Checks that a forced relay without a TURN server is refused, that dropping an EngineHandle ends
 * the engine thread, and how audio settings compare and start out. The handle tests give
 * start_with a body that waits at a gate, so commands can pile up before one is read. The gate is
 * then opened, the handle destroyed and the body's records read; the join inside the drop puts
 * those reads after the thread's last write. The settings tests at the end start no thread.
 */
#include "voice/engine/engine_handle.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

#include "voice/audio_control/audio_settings.hpp"

namespace zelko::voice::engine {
namespace {

using std::chrono::milliseconds;

// A stand-in for the engine thread: waits for its gate, then takes commands
// until Shutdown or the channel's end, writing down what it took.
struct FakeEngine {
  std::promise<void> gate;
  // A promise gives out its future only once, so it is shared here; this lets body() be called
  // twice on one fake. It must stay below gate, which is initialized first.
  std::shared_future<void> opened = gate.get_future().share();
  std::mutex mutex;
  std::vector<std::size_t> taken;  // command variant indices
  std::string ended_by;
  std::atomic<bool> started{false};
  std::atomic<bool> abandon{false};  // lets a test end a fake that would wait for ever

  EngineBody body() {
    // The body keeps a bare pointer to the fake, so each test declares the fake before the handle:
    // the handle is then destroyed, and the thread joined, first.
    return [this](VoiceConfig, Receiver<EngineCommand> rx, Sender<EngineEvent>) {
      started = true;
      opened.wait();
      while (true) {
        auto [state, command] = rx.try_recv();
        if (state == RecvState::Empty) {
          // Looked at only when the channel is empty, so commands already queued are still
          // recorded.
          if (abandon) return;
          std::this_thread::sleep_for(milliseconds(1));
          continue;
        }
        std::lock_guard lock(mutex);
        if (state == RecvState::Closed) {
          ended_by = "channel end";
          return;
        }
        if (std::holds_alternative<command::Shutdown>(*command)) {
          ended_by = "shutdown";
          return;
        }
        // Shutdown has returned by now, so it never counts in taken.
        taken.push_back(command->index());
      }
    };
  }
};

VoiceConfig relay_config(bool with_turn) {
  VoiceConfig c;
  c.force_relay = true;
  if (with_turn) c.turn = TurnConfig{"turn:203.0.113.1", "u", "p"};
  return c;
}

TEST(EngineHandleTest, ForceRelayNeedsATurnServerBeforeAnyThreadExists) {
  FakeEngine engine;
  auto refused = start_with(relay_config(false), engine.body());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "force_relay needs a TURN server");
  // The body sets started before it waits at the gate, so a body that ran would show here although
  // the gate is still shut.
  EXPECT_FALSE(engine.started);

  auto started = start_with(relay_config(true), engine.body());  // an empty STUN list is fine
  ASSERT_TRUE(started);
  // The gate has to open before the drop, or the join would wait for a body still held at it.
  engine.gate.set_value();
  started = fail("dropped");  // drops the handle: Shutdown, then the join
  EXPECT_TRUE(engine.started);
  EXPECT_EQ(engine.ended_by, "shutdown");
}

TEST(EngineHandleTest, ShutdownBehind255CommandsComesAfterThemInOrder) {
  FakeEngine engine;
  // Optional so that reset() can destroy the handle in mid-test.
  std::optional<EngineHandle> handle;
  handle.emplace(std::move(*start_with(VoiceConfig{}, engine.body())));
  for (int i = 0; i < 255; ++i) {
    // try_send gives a false result on success and an error when it refuses.
    ASSERT_FALSE(handle->commands().try_send(EngineCommand{command::SetMuted{i % 2 == 0}}));
  }
  ASSERT_FALSE(handle->commands().try_send(EngineCommand{command::Shutdown{}}));
  engine.gate.set_value();
  handle.reset();  // returns only once the engine thread has ended
  // 255 taken means Shutdown overtook none of the commands queued before it.
  EXPECT_EQ(engine.taken.size(), 255u);
  EXPECT_EQ(engine.ended_by, "shutdown");
}

TEST(EngineHandleTest, DroppingTheHandleWithAFullChannelStillEndsTheEngine) {
  FakeEngine engine;
  std::optional<EngineHandle> handle;
  handle.emplace(std::move(*start_with(VoiceConfig{}, engine.body())));
  for (std::size_t i = 0; i < kCommandCapacity; ++i) {
    ASSERT_FALSE(handle->commands().try_send(EngineCommand{command::TestTone{}}));
  }
  ASSERT_TRUE(handle->commands().try_send(EngineCommand{command::Shutdown{}}));  // full: refused
  // The delay lets the drop begin while the channel is still full, when there is no room for its
  // own Shutdown.
  std::thread opener([&] {
    std::this_thread::sleep_for(milliseconds(100));
    engine.gate.set_value();
  });
  auto dropped = std::async(std::launch::async, [&] { handle.reset(); });
  const bool ended = dropped.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  // Joined before the assertion below can leave the test, since destroying a joinable std::thread
  // ends the process.
  opener.join();
  // Should the drop have timed out, this frees the fake, so the future's destructor, which waits
  // for reset(), can finish and the failure gets reported.
  engine.abandon = true;
  ASSERT_TRUE(ended) << "the handle's drop waits for an engine that never learns to stop";
  EXPECT_EQ(engine.taken.size(), kCommandCapacity);
}

EngineConfig setup(audio::AudioSource source, std::optional<std::string> in = std::nullopt,
                   std::optional<std::string> out = std::nullopt) {
  EngineConfig c;
  c.source = source;
  c.input_device = std::move(in);
  c.output_device = std::move(out);
  return c;
}

TEST(AudioSettingsTest, DevicesEqual) {
  using audio::AudioSource;
  EngineConfig a = setup(AudioSource{AudioSource::Tone{440.0f}}, "mic", "speakers");
  EngineConfig b = a;
  b.pipeline.jitter = audio::JitterMode::fixed(4);
  b.prime_frames = 20;
  EXPECT_TRUE(devices_equal(a, b));  // pipeline settings do not count
  // Each of the next three changes one thing against a: the tone's frequency, a named input
  // against none, and the kind of source with the same 440.
  EXPECT_FALSE(devices_equal(a, setup(AudioSource{AudioSource::Tone{441.0f}}, "mic", "speakers")));
  EXPECT_FALSE(devices_equal(a, setup(AudioSource{AudioSource::Tone{440.0f}}, std::nullopt, "speakers")));
  EXPECT_FALSE(devices_equal(a, setup(AudioSource{AudioSource::Talk{440.0f}}, "mic", "speakers")));
  const EngineConfig echo = setup(AudioSource{AudioSource::EchoBack{100, 6.0f, false}});
  EXPECT_TRUE(devices_equal(echo, setup(AudioSource{AudioSource::EchoBack{100, 6.0f, false}})));
  EXPECT_FALSE(devices_equal(echo, setup(AudioSource{AudioSource::EchoBack{120, 6.0f, false}})));
  EXPECT_FALSE(devices_equal(echo, setup(AudioSource{AudioSource::EchoBack{100, 6.0f, true}})));
  EXPECT_TRUE(
      devices_equal(setup(AudioSource{AudioSource::Silence{}}), setup(AudioSource{AudioSource::Silence{}})));
}

TEST(AudioSettingsTest, InitialValues) {
  const AudioSettings s;
  EXPECT_FALSE(s.jitter.has_value());
  EXPECT_EQ(s.tuning, audio::Tuning{});
  // The comparison above would hold for whatever defaults Tuning has, so these two are pinned as
  // figures.
  EXPECT_FLOAT_EQ(s.tuning.speak_threshold_dbfs, -34.0f);
  EXPECT_FLOAT_EQ(s.tuning.speak_hold_ms, 350.0f);
  EXPECT_EQ(s.gate, audio::Gate::open());
  EXPECT_EQ(s.compressor, audio::Compressor::Light);
  EXPECT_EQ(s.leveling, audio::Leveling::Off);
  EXPECT_TRUE(s.denoise && s.normalize && s.agc && s.echo_guard);
  EXPECT_FALSE(s.muted || s.deafened);
  EXPECT_FLOAT_EQ(s.input_gain * s.output_gain * s.sounds_level, 1.0f);
}

}  // namespace
}  // namespace zelko::voice::engine
