// The device code on a real sound server: listing, playing, capturing, a
// device removed mid-run, and a set that closes leaving no stream behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>
#include <thread>
#include <utility>
#include <vector>

#include "audio/owner.hpp"
#include "audio/pipeline_handle.hpp"
#include "pulse_suite.hpp"
#include "thread_counts.hpp"

namespace zelko::audio {
namespace {

using namespace std::chrono_literals;

class Pulse : public test::PulseSuite<Pulse> {};

AudioSetup setup(AudioSource source) {
  AudioSetup s;
  s.source = std::move(source);
  s.input_device = test::PulseServer::kSourceName;
  s.output_device = test::PulseServer::kSinkName;
  s.pipeline.gate = Gate::open();
  return s;
}

pipeline::Outgoing call_ring(packet::PacketConsumer& keep) {
  auto [producer, consumer] = packet::make_packet_ring();
  keep = std::move(consumer);
  return pipeline::Outgoing{std::move(producer), [] {}};
}

// Waits until the condition holds or the time is up; the condition's last answer.
template <class F>
bool wait_for(F&& condition, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return condition();
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

std::uintmax_t bytes_in(const std::filesystem::path& p) {
  std::error_code ec;
  const auto n = std::filesystem::file_size(p, ec);
  return ec ? 0 : n;
}

std::vector<float> read_floats(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::vector<char> bytes{std::istreambuf_iterator<char>(in), {}};
  std::vector<float> out(bytes.size() / sizeof(float));
  std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
  return out;
}

TEST_F(Pulse, ListDevicesPrintsTheServersDevicesAndExitsZero) {
  const std::string program = std::string(ZELKO_BINARY_DIR) + "/src/app/zelko-call";
  const auto log = server_->dir() / "list.log";
  const std::string cmd = "PULSE_SERVER=" + server_->address() + " " + program +
                          " --list-devices --username u --password p >" + log.string() + " 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream in(log);
  const std::string text{std::istreambuf_iterator<char>(in), {}};
  EXPECT_NE(text.find("kind=input name=Zelko_Mic"), std::string::npos) << text;
  EXPECT_NE(text.find("kind=output name=Zelko_Null"), std::string::npos) << text;
  auto names = owner::list_devices();
  ASSERT_TRUE(names) << names.error().display();
  const auto ids = owner::default_device_ids();
  EXPECT_EQ(ids.output, "PulseAudio:zelko_null");
  EXPECT_EQ(ids.input, "PulseAudio:zelko_mic");
}

TEST_F(Pulse, TestTonePlayedIntoTheSinkIsRecordedOnItsMonitor) {
  const auto rec = server_->dir() / "monitor.f32";
  const pid_t parec =
      server_->spawn_kept({"/usr/bin/parec", "--latency-msec=10", "--rate=48000", "--channels=1",
                           "--format=float32le", "-d", std::string(test::PulseServer::kSink) + ".monitor"},
                          rec.string());
  ASSERT_TRUE(wait_for([&] { return bytes_in(rec) > 0; })) << "the monitor recording never started";
  {
    packet::PacketConsumer sent;
    auto h = pipeline::PipelineHandle::open(setup({AudioSource::Silence{}}), call_ring(sent));
    ASSERT_TRUE(h) << h.error().display();
    EXPECT_EQ(h->devices().output_name, "Zelko_Null");
    h->test_tone();
    // 1.2 s more of the monitor, as recorded, whatever the machine's load.
    const auto enough = bytes_in(rec) + 57600 * sizeof(float);
    EXPECT_TRUE(wait_for([&] { return bytes_in(rec) >= enough; }));
  }
  server_->stop(parec);
  const auto samples = read_floats(rec);
  ASSERT_GT(samples.size(), 48000u);
  // The loudest 100 ms: 440 Hz at 0.1 peak (RMS 0.0707).
  std::size_t best = 0;
  double best_rms = 0;
  for (std::size_t at = 0; at + 4800 <= samples.size(); at += 480) {
    double sum = 0;
    for (std::size_t i = 0; i < 4800; ++i) sum += samples[at + i] * samples[at + i];
    if (const double rms = std::sqrt(sum / 4800); rms > best_rms) {
      best_rms = rms;
      best = at;
    }
  }
  EXPECT_NEAR(20 * std::log10(best_rms), 20 * std::log10(0.1 / std::sqrt(2.0)), 1.0);
  int crossings = 0;
  for (std::size_t i = best + 1; i < best + 4800; ++i) crossings += (samples[i - 1] < 0) != (samples[i] < 0);
  EXPECT_NEAR(crossings / 2.0 / 0.1, 440.0, 15.0);
}

TEST_F(Pulse, MicrophoneAndSpeakersRunWithoutUnderrunsAfterWarmUpAndCloseCleanly) {
  const std::size_t inputs_before = server_->count("sink-inputs");
  const std::size_t outputs_before = server_->count("source-outputs");
  {
    packet::PacketConsumer sent;
    auto h = pipeline::PipelineHandle::open(setup({AudioSource::Microphone{}}), call_ring(sent));
    ASSERT_TRUE(h) << h.error().display();
    EXPECT_EQ(h->devices().input_description, "Zelko_Mic");
    EXPECT_EQ(h->devices().input_id, "PulseAudio:zelko_mic");
    EXPECT_EQ(server_->count("sink-inputs"), inputs_before + 1);
    EXPECT_EQ(server_->count("source-outputs"), outputs_before + 1);
    // Warm-up: the first 300 frames, past the capture stream's first burst.
    const auto& s = *h->stats();
    ASSERT_TRUE(wait_for([&] { return s.frames.load() >= 300; }));
    // Seven seconds, each looked at apart: a fault (speakers starved, capture in
    // bursts) shows in every second, a loaded machine's stall in one or two, so
    // the typical second counts. How many stalls a loaded machine brings is the
    // pipeline benchmark's to measure.
    std::vector<std::uint64_t> underruns, long_gaps, frames;
    const auto growth = [](const std::atomic<std::uint64_t>& counter, std::uint64_t& last) {
      const std::uint64_t now = counter.load();
      return now - std::exchange(last, now);
    };
    std::uint64_t underruns_at = s.underruns.load(), long_gaps_at = s.long_gaps.load(),
                  frames_at = s.frames.load();
    const std::uint64_t captures = s.capture_callbacks.load();
    const auto window_start = std::chrono::steady_clock::now();
    for (int i = 0; i < 7; ++i) {
      std::this_thread::sleep_for(1s);
      underruns.push_back(growth(s.underruns, underruns_at));
      long_gaps.push_back(growth(s.long_gaps, long_gaps_at));
      frames.push_back(growth(s.frames, frames_at));
    }
    const auto window_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - window_start)
            .count();
    const auto typical = [](std::vector<std::uint64_t> v) {
      std::sort(v.begin(), v.end());
      return v[v.size() / 2];
    };
    // The server hands sound over in pieces of a few ms; each callback carries
    // at least one 10 ms period of them (and what a stall held back comes on top).
    EXPECT_LE(s.capture_callbacks.load() - captures, static_cast<std::uint64_t>(window_ms / 10 + 20));
    EXPECT_EQ(typical(underruns), 0u) << ::testing::PrintToString(underruns);
    EXPECT_EQ(typical(long_gaps), 0u) << ::testing::PrintToString(long_gaps);  // not in bursts
    EXPECT_NEAR(static_cast<double>(typical(frames)), 100.0, 10.0) << ::testing::PrintToString(frames);
    EXPECT_EQ(s.device_lost.load(), 0);
    // Drift control keeps the ring under its 120 ms fill target within 0.1 %.
    EXPECT_LT(s.ring_ms.load(), 125.0f);
    EXPECT_LE(std::fabs(s.drift_ppm.load()), 1000.0f);
    EXPECT_GT(sent.size(), 0u);
  }
  EXPECT_EQ(server_->count("sink-inputs"), inputs_before);
  EXPECT_EQ(server_->count("source-outputs"), outputs_before);
}

// Both speakers of a call on one server run dry together when the server
// stalls past their queue: each counts a glitch and plays on. (Whether a short
// stall is ridden out is not asked: on a loaded machine the queue also runs dry
// by itself now and then.)
TEST_F(Pulse, AServerStallPastTheSpeakerQueueIsAGlitchEachTimeAndTheStreamPlaysOn) {
  packet::PacketConsumer sent;
  auto h = pipeline::PipelineHandle::open(setup({AudioSource::Microphone{}}), call_ring(sent));
  ASSERT_TRUE(h) << h.error().display();
  const auto& s = *h->stats();
  ASSERT_TRUE(wait_for([&] { return s.frames.load() >= 300; }));
  const auto frames_after = [&](std::uint64_t n) {
    const std::uint64_t from = s.frames.load();
    return wait_for([&] { return s.frames.load() >= from + n; });
  };

  const std::uint64_t before_long = s.output_xruns.load();
  server_->stall(100ms);
  EXPECT_TRUE(wait_for([&] { return s.output_xruns.load() > before_long; }, 3s));
  // Playing on: more frames, nothing lost, and the next stall counted again.
  ASSERT_TRUE(frames_after(100));
  EXPECT_EQ(s.device_lost.load(), 0);
  const std::uint64_t before_again = s.output_xruns.load();
  server_->stall(100ms);
  EXPECT_TRUE(wait_for([&] { return s.output_xruns.load() > before_again; }, 3s));
}

TEST_F(Pulse, RemovingTheSinkMidRunReachesTheLostDevicePath) {
  const std::string module = server_->load_module(
      {"module-null-sink", "sink_name=zelko_gone", "sink_properties=device.description=Zelko_Gone"});
  ASSERT_FALSE(module.empty());
  AudioSetup s = setup({AudioSource::Tone{300.0f}});
  s.output_device = "Zelko_Gone";
  packet::PacketConsumer sent;
  auto h = pipeline::PipelineHandle::open(s, call_ring(sent));
  ASSERT_TRUE(h) << h.error().display();
  // Mid-run: the speakers are playing.
  ASSERT_TRUE(wait_for([&] { return h->stats()->render_callbacks.load() >= 5; }));
  EXPECT_EQ(h->stats()->device_lost.load(), 0);
  server_->unload_module(module);
  EXPECT_TRUE(wait_for([&] { return h->stats()->device_lost.load() == 1; }, 2s));
  EXPECT_GE(h->stats()->stream_errors.load(), 1u);
}

// Both streams share one server connection: losing the speakers ends only
// their stream, and the next open on the same backend still works.
TEST_F(Pulse, LosingTheSpeakersLeavesTheMicrophoneRunningAndTheNextOpenWorks) {
  const std::string module = server_->load_module(
      {"module-null-sink", "sink_name=zelko_gone2", "sink_properties=device.description=Zelko_Gone2"});
  ASSERT_FALSE(module.empty());
  const std::size_t outputs_before = server_->count("source-outputs");
  {
    AudioSetup s = setup({AudioSource::Microphone{}});
    s.output_device = "Zelko_Gone2";
    packet::PacketConsumer sent;
    auto h = pipeline::PipelineHandle::open(s, call_ring(sent));
    ASSERT_TRUE(h) << h.error().display();
    const auto& st = *h->stats();
    ASSERT_TRUE(
        wait_for([&] { return st.render_callbacks.load() >= 5 && st.capture_callbacks.load() >= 5; }));
    server_->unload_module(module);
    wait_for([&] { return st.device_lost.load() != 0; }, 2s);
    ASSERT_EQ(st.device_lost.load(), 1);
    const std::uint64_t captures = st.capture_callbacks.load();
    EXPECT_TRUE(wait_for([&] { return st.capture_callbacks.load() - captures >= 15; }))
        << "the microphone stopped with the speakers";
    EXPECT_EQ(server_->count("source-outputs"), outputs_before + 1);
  }
  EXPECT_EQ(server_->count("source-outputs"), outputs_before);
  packet::PacketConsumer sent;
  auto again = pipeline::PipelineHandle::open(setup({AudioSource::Microphone{}}), call_ring(sent));
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_TRUE(wait_for([&] { return again->stats()->capture_callbacks.load() >= 15; }));
  EXPECT_TRUE(wait_for([&] { return again->stats()->render_callbacks.load() >= 15; }));
  EXPECT_EQ(again->stats()->device_lost.load(), 0);
}

TEST(PulseAbsent, ListDevicesWithoutASoundServerExitsTwo) {
  const std::string program = std::string(ZELKO_BINARY_DIR) + "/src/app/zelko-call";
  const std::string cmd = "PULSE_SERVER=unix:/nonexistent/native " + program +
                          " --list-devices --username u --password p >/dev/null 2>&1";
  const int status = std::system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 2);
}

// Runs after the shared server is gone: this one is killed under an open set,
// which is reported as lost and closes at once; the next open finds the next server.
TEST(PulseGone, AVanishedServerIsReportedAsLostNothingHangsAndTheNextServerServes) {
  auto server = test::PulseServer::start();
  if (!server) GTEST_SKIP() << "no sound server could be started";
  {
    packet::PacketConsumer sent;
    auto h = pipeline::PipelineHandle::open(setup({AudioSource::Microphone{}}), call_ring(sent));
    ASSERT_TRUE(h) << h.error().display();
    ASSERT_TRUE(wait_for([&] { return h->stats()->capture_callbacks.load() >= 5; }));
    server->kill_daemon();
    EXPECT_TRUE(wait_for([&] { return h->stats()->device_lost.load() == 1; }, 3s));
    // A device query fails at once, as does the close of the lost set.
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_FALSE(owner::list_devices());
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);
    const auto closing = std::chrono::steady_clock::now();
    h = std::unexpected(Error("closed"));
    EXPECT_LT(std::chrono::steady_clock::now() - closing, 2s);
  }
  EXPECT_TRUE(test::thread_gone("zelko-pulse-io"));
  server.reset();
  server = test::PulseServer::start();
  ASSERT_TRUE(server) << "no second sound server could be started";
  packet::PacketConsumer sent;
  auto again = pipeline::PipelineHandle::open(setup({AudioSource::Microphone{}}), call_ring(sent));
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_TRUE(wait_for([&] { return again->stats()->capture_callbacks.load() >= 15; }));
  EXPECT_TRUE(wait_for([&] { return again->stats()->render_callbacks.load() >= 15; }));
  EXPECT_EQ(again->stats()->device_lost.load(), 0);
}

}  // namespace
}  // namespace zelko::audio
