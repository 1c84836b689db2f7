// The open, the pipeline thread, its commands and the owner, on scripted devices.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "audio/owner.hpp"
#include "audio/pipeline_handle.hpp"
#include "audio/scripted_backend.hpp"

namespace zelko::audio {
namespace {

using device::Direction;
using device::SampleFormat;
using namespace std::chrono_literals;

// Holds the scripted devices and the owner that a test drives. `backend` is declared before
// `owner` because members are initialised in that order and the owner is built from it. Both share
// the pointer, so a test can script or inspect the devices while the owner is using them.
struct Rig {
  std::shared_ptr<device::ScriptedBackend> backend = std::make_shared<device::ScriptedBackend>();
  owner::Owner owner{backend};

  // With `with_mic` false there is neither a capture device nor a default one, which is the state
  // the missing-microphone test needs.
  explicit Rig(device::StreamConfig speakers = {48000, 2, SampleFormat::F32}, bool with_mic = true) {
    backend->add(Direction::Render, "spk", "Speakers", speakers);
    backend->set_default(Direction::Render, "spk");
    if (with_mic) {
      backend->add(Direction::Capture, "mic", "Mic", {48000, 1, SampleFormat::I16});
      backend->set_default(Direction::Capture, "mic");
    }
  }

  // Plays the speakers for the given time in 10 ms buffers, giving the pipeline
  // thread time to keep up; returns the largest magnitude heard.
  float play(std::chrono::milliseconds total) {
    // The sink captures `peak` by reference, so it has to be removed before this function returns.
    // Otherwise a later pump would write into a dead stack variable.
    float peak = 0.0f;
    backend->set_render_sink([&](std::span<const float> s) {
      for (float v : s) peak = std::max(peak, std::fabs(v));
    });
    // Device time and real time are separate here: 900 ms of playing is 90 pumps, with about 1 ms
    // of real sleep after each. The sleep lets the pipeline thread refill what the pump consumed.
    for (auto t = 0ms; t < total; t += 10ms) {
      backend->pump(10ms);
      std::this_thread::sleep_for(1ms);
    }
    backend->set_render_sink(nullptr);
    return peak;
  }
};

// Builds a setup with an open gate, so that quiet or synthetic input isn't held back by voice
// detection. The rest of the pipeline configuration keeps its defaults.
AudioSetup setup(AudioSource source) {
  AudioSetup s;
  s.source = std::move(source);
  s.pipeline.gate = Gate::open();
  return s;
}

// Splits a packet ring between the pipeline and the test. The consumer goes to the caller's
// `keep`, which must outlive the checks: it shows what was sent, and through `peer_alive()`
// whether the producer has been released. The callback passed along does nothing.
pipeline::Outgoing call_ring(packet::PacketConsumer& keep) {
  auto [producer, consumer] = packet::make_packet_ring();
  keep = std::move(consumer);
  return pipeline::Outgoing{std::move(producer), [] {}};
}

// Polls a condition that another thread will make true, sleeping 2 ms between tries and giving up
// after 10 s. A passing test returns as soon as the condition holds, so the long limit costs time
// only on failure.
template <class F>
bool eventually(F f) {
  for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
    if (f()) return true;
    std::this_thread::sleep_for(2ms);
  }
  // One last try after the deadline, for a condition that came true during the final sleep.
  return f();
}

TEST(OpenAudio, ToneFeedRunsAtFortyEightKilohertzAndTriesTheSpeakerThereFirst) {
  // The speaker is configured at 44100 but nothing refuses 48000, so the first attempt succeeds
  // and the single recorded attempt proves that no other rate was tried before it.
  Rig rig({44100, 2, SampleFormat::F32});
  packet::PacketConsumer sent;
  auto h = pipeline::PipelineHandle::open(setup({AudioSource::Tone{440.0f}}), call_ring(sent), &rig.owner);
  ASSERT_TRUE(h) << h.error().display();
  EXPECT_EQ(h->devices().input_description, "tone 440 Hz");
  EXPECT_EQ(h->devices().input_label, "synthetic");
  EXPECT_FALSE(h->devices().input_id);
  EXPECT_EQ(h->devices().feed_rate, 48000u);
  EXPECT_EQ(h->devices().output_rate, 48000u);
  EXPECT_EQ(h->devices().output_channels, 2);
  const auto attempts = rig.backend->attempts();
  ASSERT_EQ(attempts.size(), 1u);
  EXPECT_EQ(attempts[0].direction, Direction::Render);
  EXPECT_EQ(attempts[0].request.rate, 48000u);
  // The tone goes to the friends as packets.
  rig.play(200ms);
  EXPECT_GT(sent.size(), 0u);
}

TEST(OpenAudio, SynthFeedMakesFramesOnlyUpToTheFillTarget) {
  Rig rig;
  packet::PacketConsumer sent;
  auto h = pipeline::PipelineHandle::open(setup({AudioSource::Silence{}}), call_ring(sent), &rig.owner);
  ASSERT_TRUE(h);
  // 60 ms of priming, then frames while fill + 480 <= 7200 (150 ms): nine.
  EXPECT_TRUE(eventually([&] { return h->stats()->frames.load() >= 9; }));
  // Waits after the ninth frame so that a wrongly made tenth would have time to appear. In
  // samples, 60 ms is 2880, and 2880 + 9 * 480 = 7200 meets the limit exactly; one more would
  // reach 7680.
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(h->stats()->frames.load(), 9u);
  // Playing 10 ms removes 480 samples, which makes room for exactly one more frame, hence ten and
  // not eleven.
  rig.backend->pump(10ms);
  EXPECT_TRUE(eventually([&] { return h->stats()->frames.load() == 10; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(h->stats()->frames.load(), 10u);
  EXPECT_EQ(h->stats()->underruns.load(), 0u);
}

TEST(PipelineCommands, NonFiniteGainIsIgnoredAndAFiniteOneApplies) {
  Rig rig;
  packet::PacketConsumer sent;
  auto h = pipeline::PipelineHandle::open(setup({AudioSource::Silence{}}), call_ring(sent), &rig.owner);
  ASSERT_TRUE(h);
  // Both bad values are sent ahead of the tone. If either were applied, the peak below could not
  // be close to 0.1.
  h->set_output_gain(std::numeric_limits<float>::quiet_NaN());
  h->set_output_gain(std::numeric_limits<float>::infinity());
  h->test_tone();
  EXPECT_NEAR(rig.play(900ms), 0.1f, 0.01f);
  // Doubling the gain doubles the peak from 0.1 to 0.2, which also shows that the gain was still 1
  // after the two ignored commands.
  h->set_output_gain(2.0f);
  h->test_tone();
  EXPECT_NEAR(rig.play(900ms), 0.2f, 0.02f);
}

TEST(PipelineCommands, PeersComeAndGoAndSettersAfterTheEndChangeNothing) {
  Rig rig;
  packet::PacketConsumer sent;
  auto h = pipeline::PipelineHandle::open(setup({AudioSource::Silence{}}), call_ring(sent), &rig.owner);
  ASSERT_TRUE(h);
  // Commands are handled on the pipeline thread, so the peer count is polled here instead of being
  // read straight after the call.
  auto ring = h->add_peer(7, std::make_shared<mixer::FriendAudioStats>(), 20.0f);
  EXPECT_TRUE(eventually([&] { return h->stats()->peers.load() == 1; }));
  h->add_peer(7, nullptr, std::nullopt);  // same key: replaced, still one
  h->remove_peer(99);
  // The count was already 1 before the replacement and the removal of an unknown key, so polling
  // for 1 would pass at once. Playing for 50 ms first lets the thread process both commands, and
  // the check then sees their result.
  rig.play(50ms);
  EXPECT_EQ(h->stats()->peers.load(), 1u);
  h->remove_peer(7);
  EXPECT_TRUE(eventually([&] { return h->stats()->peers.load() == 0; }));
  // Releases the stream through the owner while `h` is still alive. The calls at the end therefore
  // go to a handle whose pipeline is gone, and the test passes if they return without crashing or
  // hanging.
  rig.owner.release_stream(*h->held_id());
  EXPECT_FALSE(ring.peer_alive());  // the dropped pipeline released the friend's ring
  h->set_muted(true);
  h->add_peer(8, nullptr, std::nullopt);
  h->cue(SoundCue::Joined);
}

TEST(OpenAudio, MicrophoneFramesDriveThePipelineAndAFatalErrorMarksTheDeviceLost) {
  // The variable is set before the open and cleared right after it, so that the other tests in
  // this process don't inherit it.
  setenv("ZELKO_NO_DRIFT_CONTROL", "1", 1);
  Rig rig;
  packet::PacketConsumer sent;
  auto h = pipeline::PipelineHandle::open(setup({AudioSource::Microphone{}}), call_ring(sent), &rig.owner);
  unsetenv("ZELKO_NO_DRIFT_CONTROL");
  ASSERT_TRUE(h) << h.error().display();
  EXPECT_EQ(h->devices().input_description, "Mic");
  EXPECT_EQ(h->devices().input_label, "I16");
  EXPECT_EQ(h->devices().input_id, "Scripted:mic");
  rig.play(300ms);
  // 300 ms is 30 pumps of 10 ms. The frame count is polled and has a lower bound than the callback
  // count, because the pipeline thread works behind the device callbacks.
  EXPECT_TRUE(eventually([&] { return h->stats()->frames.load() >= 25; }));
  EXPECT_GE(h->stats()->capture_callbacks.load(), 30u);
  EXPECT_EQ(h->stats()->device_lost.load(), 0);
  // The scripted error is delivered before `report` returns, so the lost flag can be read on the
  // next line without polling.
  rig.backend->report(Direction::Capture, device::stream_error(ErrorKind::DeviceLost, "Entity killed"));
  EXPECT_EQ(h->stats()->device_lost.load(), 1);
}

TEST(OpenAudio, MicrophoneToA44kSpeakerPlaysThroughTheSteeredResampler) {
  Rig rig({44100, 2, SampleFormat::I16});
  // Refusing 48000 must come before the open. It forces the fallback to the speaker's own 44100,
  // and with a 48000 Hz feed that makes resampling necessary.
  rig.backend->refuse(Direction::Render, 48000);
  // The source is a function of the sample index, so the tone runs on unbroken from one buffer to
  // the next. A step of 0.05 radians per sample at 48000 Hz is about 382 Hz.
  rig.backend->set_capture_source(
      [](std::uint64_t i) { return 0.2f * std::sin(0.05f * static_cast<float>(i)); });
  packet::PacketConsumer sent;
  auto h = pipeline::PipelineHandle::open(setup({AudioSource::Microphone{}}), call_ring(sent), &rig.owner);
  ASSERT_TRUE(h) << h.error().display();
  EXPECT_EQ(h->devices().output_rate, 44100u);
  EXPECT_EQ(h->devices().output_label, "I16");
  // Drift can be set only once the streams exist, so this follows the open. Changing the capture
  // side alone makes the two device clocks disagree.
  for (const auto& s : rig.backend->open_streams())
    if (s->direction == Direction::Capture) s->set_drift_ppm(500.0);  // the microphone's clock runs fast
  rig.play(1000ms);
  const auto& st = *h->stats();
  // The pumping may outrun a slow (sanitized) pipeline; the path is what counts here.
  EXPECT_TRUE(eventually([&] { return st.frames.load() >= 30; }));
  // These are bounds and not exact values, since the estimate depends on how the threads were
  // scheduled. The ring must hold some audio yet stay under 125 ms.
  EXPECT_LE(std::fabs(st.drift_ppm.load()), 1000.0f);
  EXPECT_GT(st.ring_ms.load(), 0.0f);
  EXPECT_LT(st.ring_ms.load(), 125.0f);
}

TEST(OpenAudio, NoMicrophoneFailsTheWholeOpenAndLeavesNoStream) {
  Rig rig({48000, 2, SampleFormat::F32}, false);
  packet::PacketConsumer sent;
  auto h = pipeline::PipelineHandle::open(setup({AudioSource::Microphone{}}), call_ring(sent), &rig.owner);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().display(), "no input device (microphone) found");
  EXPECT_EQ(error_kind(h.error()), ErrorKind::NoInputDevice);
  // The open is all or nothing: when the microphone is missing, no speaker stream may be left
  // running.
  EXPECT_TRUE(rig.backend->open_streams().empty());
  EXPECT_FALSE(sent.peer_alive());  // the outgoing ring was released with the failed open
}

TEST(OpenAudio, StartFailureStopsThePipelineAndDropsTheStreams) {
  Rig rig;
  // Set before the open so that starting a stream fails. The device's own message has to reach the
  // caller behind the general prefix.
  rig.backend->fail_play("device busy");
  packet::PacketConsumer sent;
  auto h = pipeline::PipelineHandle::open(setup({AudioSource::Tone{300.0f}}), call_ring(sent), &rig.owner);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().display(), "audio device error: device busy");
  EXPECT_TRUE(rig.backend->open_streams().empty());
}

TEST(OpenAudio, DroppingTheHandleClosesEveryStreamAndEndsAParkedPipelinePromptly) {
  Rig rig;
  {
    packet::PacketConsumer sent;
    auto h = pipeline::PipelineHandle::open(setup({AudioSource::Microphone{}}), call_ring(sent), &rig.owner);
    ASSERT_TRUE(h);
    // One microphone stream and one speaker stream, both held for the handle.
    EXPECT_EQ(rig.backend->open_streams().size(), 2u);
    // The bound only catches a drop that hangs.
    const auto start = std::chrono::steady_clock::now();
    { auto gone = std::move(*h); }
    // `gone` takes over the handle and dies at its inner closing brace, so the measured time
    // covers the whole teardown. Nothing pumps the devices in this test, so the pipeline has to
    // end without a further callback to wake it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_FALSE(sent.peer_alive());
  }
  EXPECT_TRUE(rig.backend->open_streams().empty());
}

TEST(Owner, ConcurrentListingsBothAnswerAndNestedJobsRunInline) {
  Rig rig;
  // Both results start as errors, so a listing that never delivers an answer fails the assertion
  // below. The threads write to different variables, and joining them makes the reads race-free.
  AudioResult<device::DeviceNames> a = std::unexpected(audio_error::thread_stopped());
  AudioResult<device::DeviceNames> b = a;
  std::thread t1([&] { a = rig.owner.list_devices(); });
  std::thread t2([&] { b = rig.owner.list_devices(); });
  t1.join();
  t2.join();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->outputs, std::vector<std::string>{"Speakers"});
  EXPECT_EQ(b->inputs, std::vector<std::string>{"Mic"});
  // The job runs on the owner thread and calls back into the owner. If the inner call were queued,
  // it would wait for the thread it is running on and never return.
  auto nested = rig.owner.run<std::size_t>([](owner::Owner& o) -> AudioResult<std::size_t> {
    auto inner = o.list_devices();  // on the owner thread: inline, no wait on itself
    if (!inner) return std::unexpected(inner.error());
    return inner->outputs.size();
  });
  EXPECT_EQ(nested.value(), 1u);
}

TEST(Owner, FirstHeldIdIsOneAndUnknownReleasesDoNothing) {
  Rig rig;
  // Releasing an unknown id before anything is held must not use up an id, so the first stream
  // still gets 1.
  rig.owner.release_stream(42);
  packet::PacketConsumer sent;
  auto h = pipeline::PipelineHandle::open(setup({AudioSource::Silence{}}), call_ring(sent), &rig.owner);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->held_id(), 1u);
  rig.owner.release_stream(42);
  // Silence needs no capture device, so the speaker is the single open stream, and the second
  // unknown release left it alone.
  EXPECT_EQ(rig.backend->open_streams().size(), 1u);
}

TEST(Owner, AJobThatEndsAbnormallyEndsTheOwner) {
  Rig rig;
  // The exception doesn't reach the caller as an exception; it arrives as an error of kind
  // `Device`. Later requests get `ThreadStopped` instead, so the two kinds tell the failing job
  // from the ones after it.
  auto r = rig.owner.run<int>([](owner::Owner&) -> AudioResult<int> { throw std::runtime_error("boom"); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "audio device error: the audio owner's job panicked");
  EXPECT_EQ(error_kind(r.error()), ErrorKind::Device);
  packet::PacketConsumer sent;
  auto h = pipeline::PipelineHandle::open(setup({AudioSource::Silence{}}), call_ring(sent), &rig.owner);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().display(), "audio thread stopped unexpectedly");
  EXPECT_EQ(error_kind(h.error()), ErrorKind::ThreadStopped);
}

}  // namespace
}  // namespace zelko::audio
