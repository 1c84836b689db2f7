// The device code as hardware runs it: a sound server whose devices follow the
// latency our streams ask (no keeper streams), devices whose own sample format
// we do not handle, and the sound server thread's scheduling and wake-ups.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <thread>

#include "audio/pipeline_handle.hpp"
#include "pulse_suite.hpp"

namespace zelko::audio::devices_itest {

using namespace std::chrono_literals;

class PulseFollowing : public test::PulseSuite<PulseFollowing, test::PulseServer::kFollowsLatency> {};

AudioSetup mic_setup(std::string input, std::string output) {
  AudioSetup s;
  s.source = {AudioSource::Microphone{}};
  s.input_device = std::move(input);
  s.output_device = std::move(output);
  s.pipeline.gate = Gate::open();
  return s;
}

Result<pipeline::PipelineHandle> open(const AudioSetup& s, packet::PacketConsumer& keep) {
  auto [producer, consumer] = packet::make_packet_ring();
  keep = std::move(consumer);
  return pipeline::PipelineHandle::open(s, pipeline::Outgoing{std::move(producer), [] {}});
}

// Waits until the condition holds or the time is up; the condition's last answer.
template <class F>
bool wait_for(F&& condition, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return condition();
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The scheduling policy of this process's thread with the name, or -1.
int thread_policy(const std::string& wanted) {
  DIR* d = ::opendir("/proc/self/task");
  if (!d) return -1;
  int policy = -1;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::string name;
    std::getline(std::ifstream(std::string("/proc/self/task/") + e->d_name + "/comm"), name);
    if (name == wanted) policy = ::sched_getscheduler(std::atoi(e->d_name));
  }
  ::closedir(d);
  return policy;
}

// Voluntary context switches (sleeps, so wake-ups) of this process's thread with the name.
std::uint64_t thread_wakeups(const std::string& wanted) {
  DIR* d = ::opendir("/proc/self/task");
  if (!d) return 0;
  std::uint64_t total = 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const std::string base = std::string("/proc/self/task/") + e->d_name;
    std::string name;
    std::getline(std::ifstream(base + "/comm"), name);
    if (name != wanted) continue;
    std::ifstream status(base + "/status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) total += std::stoull(line.substr(24));
  }
  ::closedir(d);
  return total;
}

TEST_F(PulseFollowing, MicrophoneComesInTenMillisecondPieces) {
  packet::PacketConsumer sent;
  auto h = open(mic_setup(test::PulseServer::kSourceName, test::PulseServer::kSinkName), sent);
  ASSERT_TRUE(h) << h.error().display();
  const auto& s = *h->stats();
  // Warm-up: the pipeline's first 200 frames.
  ASSERT_TRUE(wait_for([&] { return s.frames.load() >= 200; }, 10s));
  const std::uint64_t captures = s.capture_callbacks.load();
  // The longest gap of each second; a 100 ms device buffer asked as the
  // server's fragment made every one of them 100 ms here. A loaded machine
  // may stall the test server now and then, so the typical second counts.
  std::vector<std::uint64_t> gaps;
  h->stats()->capture_gap_us.store(0);
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(1s);
    gaps.push_back(h->stats()->capture_gap_us.exchange(0));
  }
  std::sort(gaps.begin(), gaps.end());
  EXPECT_LE(gaps[gaps.size() / 2], 20'000u) << "longest gap " << gaps.back() << " us";
  EXPECT_GE(s.capture_callbacks.load() - captures, 400u);
  EXPECT_GE(s.render_callbacks.load(), 400u);
  EXPECT_EQ(s.device_lost.load(), 0);
}

// The sound server thread wakes for the server's messages: sound for the
// microphone's callback, a request for the speakers' and, after each block
// written, the server handing its shared memory back. Sound handed over in
// pieces far smaller than the 10 ms asked, or a speaker device left without
// latency (it then runs at its shortest period), shows as more wake-ups.
TEST_F(PulseFollowing, TheSoundServerThreadWakesOnlyForTheStreamsMessages) {
  packet::PacketConsumer sent;
  auto h = open(mic_setup(test::PulseServer::kSourceName, test::PulseServer::kSinkName), sent);
  ASSERT_TRUE(h) << h.error().display();
  const auto& s = *h->stats();
  ASSERT_TRUE(wait_for([&] { return s.frames.load() >= 200; }, 10s));
  const std::uint64_t wakes = thread_wakeups("zelko-pulse-io");
  const std::uint64_t captures = s.capture_callbacks.load();
  const std::uint64_t renders = s.render_callbacks.load();
  std::this_thread::sleep_for(3s);
  const std::uint64_t woke = thread_wakeups("zelko-pulse-io") - wakes;
  const std::uint64_t captured = s.capture_callbacks.load() - captures;
  const std::uint64_t rendered = s.render_callbacks.load() - renders;
  EXPECT_GE(captured, 240u);
  EXPECT_GE(rendered, 240u);
  EXPECT_LE(woke, (captured + 2 * rendered) * 11 / 10)
      << woke << " wake-ups for " << captured << " capture and " << rendered << " render callbacks";
  EXPECT_EQ(s.device_lost.load(), 0);
}

// Once its device is gone a stream costs nothing: the sound server thread
// sleeps until something else needs it.
TEST_F(PulseFollowing, TheSoundServerThreadSleepsOnceTheSpeakersAreRemoved) {
  const std::string module = server_->load_module(
      {"module-null-sink", "sink_name=zelko_going", "sink_properties=device.description=Zelko_Going"});
  ASSERT_FALSE(module.empty());
  AudioSetup s = mic_setup(test::PulseServer::kSourceName, "Zelko_Going");
  s.source = {AudioSource::Tone{300.0f}};
  packet::PacketConsumer sent;
  auto h = open(s, sent);
  ASSERT_TRUE(h) << h.error().display();
  const auto& st = *h->stats();
  ASSERT_TRUE(wait_for([&] { return st.render_callbacks.load() >= 20; }, 5s));
  server_->unload_module(module);
  ASSERT_TRUE(wait_for([&] { return st.device_lost.load() == 1; }, 5s));
  const std::uint64_t wakes = thread_wakeups("zelko-pulse-io");
  std::this_thread::sleep_for(1s);
  EXPECT_LE(thread_wakeups("zelko-pulse-io") - wakes, 10u);
}

// The server converts between sample formats: a device in one the callbacks do
// not handle is opened in float and still carries sound both ways.
TEST_F(PulseFollowing, DevicesInFormatsWeDoNotHandleOpenInFloatAndCarrySound) {
  const std::vector<float> tone = [] {
    std::vector<float> t(48000 * 10);
    for (std::size_t i = 0; i < t.size(); ++i)
      t[i] = 0.3f * static_cast<float>(std::sin(2 * M_PI * 440.0 * static_cast<double>(i) / 48000.0));
    return t;
  }();
  const auto tone_path = server_->dir() / "tone.f32";
  std::ofstream(tone_path, std::ios::binary)
      .write(reinterpret_cast<const char*>(tone.data()), static_cast<std::streamsize>(tone.size() * 4));
  for (const char* format : {"s24le", "s24-32le", "s24be", "float32be", "s16be", "ulaw"}) {
    SCOPED_TRACE(format);
    const std::string sink = std::string("zelko_") + format;
    const std::string name = std::string("Zelko_") + format;
    const std::string module =
        server_->load_module({"module-null-sink", "sink_name=" + sink, "rate=48000",
                              std::string("format=") + format, "sink_properties=device.description=" + name});
    ASSERT_FALSE(module.empty());
    {
      packet::PacketConsumer sent;
      auto h = open(mic_setup("Monitor of " + name, name), sent);
      ASSERT_TRUE(h) << h.error().display();
      EXPECT_EQ(h->devices().input_label, "F32");
      EXPECT_EQ(h->devices().output_label, "F32");
      const pid_t player =
          server_->spawn_kept({"/usr/bin/pacat", "--playback", "--raw", "--format=float32le", "--rate=48000",
                               "--channels=1", "--latency-msec=30", "-d", sink, tone_path.string()});
      const auto& s = *h->stats();
      float heard = 0.0f;
      EXPECT_TRUE(wait_for(
          [&] {
            heard = std::max(heard, s.capture_peak.load());
            return heard > 0.1f;
          },
          5s))
          << "peak " << heard;
      server_->stop(player);
      EXPECT_TRUE(wait_for([&] { return s.render_callbacks.load() >= 20; }, 5s));
      EXPECT_EQ(s.device_lost.load(), 0);
    }
    server_->unload_module(module);
  }
}

TEST_F(PulseFollowing, TheSoundServerThreadRunsRealTimeUnlessSwitchedOff) {
  if (::geteuid() != 0) GTEST_SKIP() << "real-time scheduling needs root here";
  for (const bool switched_off : {false, true}) {
    SCOPED_TRACE(switched_off ? "ZELKO_NO_MMCSS=1" : "default");
    if (switched_off) ::setenv("ZELKO_NO_MMCSS", "1", 1);
    {
      packet::PacketConsumer sent;
      auto h = open(mic_setup(test::PulseServer::kSourceName, test::PulseServer::kSinkName), sent);
      ASSERT_TRUE(h) << h.error().display();
      EXPECT_EQ(thread_policy("zelko-pulse-io"), switched_off ? SCHED_OTHER : SCHED_RR);
      // The thread that opened the connection keeps its own scheduling.
      EXPECT_EQ(thread_policy("zelko-audio-own"), SCHED_OTHER);
    }
    ::unsetenv("ZELKO_NO_MMCSS");
  }
}

}  // namespace zelko::audio::devices_itest
