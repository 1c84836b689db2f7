// The device code as hardware runs it: a sound server whose devices follow the
// latency our streams ask (no keeper streams), devices whose own sample format
// we do not handle, and the sound server thread's scheduling and wake-ups.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>
#include <optional>
#include <thread>

#include "audio/pipeline_handle.hpp"
#include "audio/pulse_backend.hpp"
#include "pulse_suite.hpp"
#include "thread_counts.hpp"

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

// The server runs each device at the latency its streams asked, which no
// scheduler changes: a 100 ms device buffer asked as the server's fragment
// ran the microphone at 100 ms (and came in 100 ms bursts). How steadily the
// pieces then arrive is the pipeline benchmark's to measure.
TEST_F(PulseFollowing, MicrophoneComesInTenMillisecondPieces) {
  packet::PacketConsumer sent;
  auto h = open(mic_setup(test::PulseServer::kSourceName, test::PulseServer::kSinkName), sent);
  ASSERT_TRUE(h) << h.error().display();
  const auto& s = *h->stats();
  // Warm-up: the pipeline's first 200 frames.
  ASSERT_TRUE(wait_for([&] { return s.frames.load() >= 200; }, 10s));
  const auto mic = server_->configured_latency_ms("sources", test::PulseServer::kSource);
  const auto speakers = server_->configured_latency_ms("sinks", test::PulseServer::kSink);
  ASSERT_TRUE(mic && speakers);
  EXPECT_LE(*mic, 20.0) << "the microphone runs at " << *mic << " ms";
  EXPECT_LE(*speakers, 20.0) << "the speakers run at " << *speakers << " ms";
  const std::uint64_t captures = s.capture_callbacks.load();
  ASSERT_TRUE(wait_for([&] { return s.capture_callbacks.load() - captures >= 100; }, 10s));
  EXPECT_EQ(s.device_lost.load(), 0);
}

// The sound server thread wakes for the server's messages, one wake-up each
// when they come apart: sound for the microphone (this server hands a 10 ms
// period over in up to three pieces, some 50 µs apart), a request for the
// speakers and, after each block written, the server handing an older
// block's shared memory back. Each wake-up costs one read, of the server's
// own wake-up, and at most one write, ours to the server: a loop that wakes
// itself, or drains a wake-up pipe until it finds nothing, reads and writes
// more. A message that comes before the thread sleeps again is handled
// without a wake-up, so reads and writes get a little slack; a loop that
// does either twice a wake-up doubles them. Sound handed over in pieces far
// smaller than the 10 ms asked, or a speaker device left without latency (it
// then runs at its shortest period), shows as more wake-ups.
TEST_F(PulseFollowing, TheSoundServerThreadWakesOnlyForTheStreamsMessages) {
  packet::PacketConsumer sent;
  auto h = open(mic_setup(test::PulseServer::kSourceName, test::PulseServer::kSinkName), sent);
  ASSERT_TRUE(h) << h.error().display();
  const auto& s = *h->stats();
  ASSERT_TRUE(wait_for([&] { return s.frames.load() >= 200; }, 10s));
  const test::ThreadCounts before = test::thread_counts("zelko-pulse-io");
  ASSERT_TRUE(before.found);
  const std::uint64_t captures = s.capture_callbacks.load();
  const std::uint64_t renders = s.render_callbacks.load();
  std::this_thread::sleep_for(3s);
  const test::ThreadCounts after = test::thread_counts("zelko-pulse-io");
  const std::uint64_t woke = after.wakeups - before.wakeups;
  const std::uint64_t reads = after.reads - before.reads;
  const std::uint64_t writes = after.writes - before.writes;
  const std::uint64_t captured = s.capture_callbacks.load() - captures;
  const std::uint64_t rendered = s.render_callbacks.load() - renders;
  // Enough of each for the ratios below (about 300 in 3 s).
  EXPECT_GE(captured, 100u);
  EXPECT_GE(rendered, 100u);
  EXPECT_LE(woke, (3 * captured + 2 * rendered) * 11 / 10)
      << woke << " wake-ups for " << captured << " capture and " << rendered << " render callbacks";
  EXPECT_LE(reads, woke + woke / 20 + 10) << reads << " reads in " << woke << " wake-ups";
  EXPECT_LE(writes, woke + woke / 20 + 10) << writes << " writes in " << woke << " wake-ups";
  EXPECT_EQ(s.device_lost.load(), 0);
}

// libpulse is called from other threads while the streams run on the
// connection's thread: streams opened, started and closed on the same
// connection and device queries, on two threads at once. Each call is
// answered and the running streams keep their pace.
TEST_F(PulseFollowing, CallsFromOtherThreadsWhileTheStreamsRunAreAnsweredAndLeaveThemRunning) {
  using device::Direction;
  device::pulse::PulseBackend backend;
  const auto find = [&](Direction direction, const char* key) -> std::optional<device::Device> {
    auto all = backend.devices(direction);
    if (!all) return std::nullopt;
    for (auto& d : *all)
      if (d.key == key) return d;
    return std::nullopt;
  };
  const auto speakers_device = find(Direction::Render, test::PulseServer::kSink);
  const auto mic_device = find(Direction::Capture, test::PulseServer::kSource);
  ASSERT_TRUE(speakers_device && mic_device);
  const device::StreamRequest request{2, 48000, device::BufferChoice::standard(), device::SampleFormat::F32};
  std::atomic<std::uint64_t> rendered{0}, captured{0}, fatal{0};
  const auto silence = [](std::span<std::byte> out) { std::fill(out.begin(), out.end(), std::byte{0}); };
  const auto count_fatal = [&](const Error& e) {
    if (device::ends_stream(device::stream_error_kind(e))) ++fatal;
  };
  auto speakers = backend.build_stream(
      *speakers_device, Direction::Render, request,
      [&](std::span<std::byte> out) {
        silence(out);
        ++rendered;
      },
      count_fatal);
  auto mic = backend.build_stream(
      *mic_device, Direction::Capture, request, [&](std::span<std::byte>) { ++captured; }, count_fatal);
  ASSERT_TRUE(speakers && mic);
  ASSERT_TRUE((*speakers)->play() && (*mic)->play());
  ASSERT_TRUE(wait_for([&] { return rendered.load() >= 50 && captured.load() >= 50; }, 10s));

  using Clock = std::chrono::steady_clock;
  const std::uint64_t rendered_from = rendered.load();
  const std::uint64_t captured_from = captured.load();
  const auto start = Clock::now();
  std::atomic<bool> done{false};
  Clock::duration longest_query{};
  int queries = 0;
  bool queries_answered = true;
  std::thread asker([&] {
    while (!done.load()) {
      const auto t = Clock::now();
      const auto listed = backend.devices(Direction::Capture);
      const auto fallback = backend.default_device(Direction::Render);
      longest_query = std::max(longest_query, Clock::now() - t);
      queries_answered = queries_answered && listed && fallback;
      ++queries;
    }
  });
  Clock::duration longest_open{};
  int opened = 0;
  std::atomic<std::uint64_t> extra_fatal{0};
  while (Clock::now() - start < 2s) {
    const auto t = Clock::now();
    auto extra =
        backend.build_stream(*speakers_device, Direction::Render, request, silence, [&](const Error& e) {
          if (device::ends_stream(device::stream_error_kind(e))) ++extra_fatal;
        });
    ASSERT_TRUE(extra) << extra.error().display();
    ASSERT_TRUE((*extra)->play());
    extra->reset();
    longest_open = std::max(longest_open, Clock::now() - t);
    ++opened;
  }
  done = true;
  asker.join();
  const double tens_of_ms = std::chrono::duration<double>(Clock::now() - start).count() * 100;
  EXPECT_GE(opened, 5);
  EXPECT_GE(queries, 5);
  EXPECT_TRUE(queries_answered);
  // The server's own set-up of a stream on a sink that follows the latency asked
  // takes up to a second on a busy machine, on libpulse's loop as on ours; what
  // the bound catches is a call left waiting for a wake-up that never comes.
  EXPECT_LT(longest_open, 5s);
  EXPECT_LT(longest_query, 5s);
  // At half their pace at least, far below what a loaded machine leaves them:
  // the sound server thread runs real-time, the busy threads here do not.
  EXPECT_GE(static_cast<double>(rendered.load() - rendered_from), 0.5 * tens_of_ms);
  EXPECT_GE(static_cast<double>(captured.load() - captured_from), 0.5 * tens_of_ms);
  EXPECT_EQ(fatal.load(), 0u);
  EXPECT_EQ(extra_fatal.load(), 0u);
}

// The streams' connection, and its thread, live while a stream holds them.
TEST_F(PulseFollowing, ClosingTheLastStreamEndsTheSoundServerThreadAndOpeningAgainWorks) {
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    {
      packet::PacketConsumer sent;
      auto h = open(mic_setup(test::PulseServer::kSourceName, test::PulseServer::kSinkName), sent);
      ASSERT_TRUE(h) << h.error().display();
      const auto& s = *h->stats();
      EXPECT_TRUE(
          wait_for([&] { return s.capture_callbacks.load() >= 20 && s.render_callbacks.load() >= 20; }, 10s));
      EXPECT_TRUE(test::thread_counts("zelko-pulse-io").found);
    }
    EXPECT_TRUE(test::thread_gone("zelko-pulse-io"));
  }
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
  const std::uint64_t wakes = test::thread_counts("zelko-pulse-io").wakeups;
  std::this_thread::sleep_for(1s);
  EXPECT_LE(test::thread_counts("zelko-pulse-io").wakeups - wakes, 10u);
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
