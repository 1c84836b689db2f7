// The audio engine in real time: the pipeline thread runs every stage on the
// null devices of a private PulseAudio for a bounded time (ZELKO_BENCH_SECONDS,
// 20 by default). Printed side by side in one run:
//   - CPU of the pipeline thread and the sound server client threads as a
//     share of one core, per thread, and the bare processing core's share (the
//     same ticks driven by a loop: the floor), once back to back and once paced
//     at one tick per 10 ms as the pipeline thread runs them; goal: within
//     1.3x of the paced floor. Waking every 10 ms costs the same work more
//     (cold caches, and on a virtual machine each sleep and wake is dear), so
//     only the paced loop does what the pipeline thread does;
//   - the test sound server's own CPU, apart: it is not ours. Its keeper
//     streams ask for ZELKO_BENCH_KEEPER_MS of latency (30 by default, what
//     our speakers' stream asks), so that they do not make the server's
//     period shorter than our own streams would;
//   - resident memory added by an open audio set; goal: at most 8 MB;
//   - time from the open to the first captured frame; goal: under 150 ms;
//   - the same run on devices that follow the latency our streams ask (no
//     10 ms keepers, as hardware), beside the keeper-driven one, and there
//     also with the speakers asking 20 ms at a time (on 60, 50 and 40 ms
//     queues) instead of 10: capture gaps, glitches per minute, CPU and
//     wake-ups per second;
//   - the sound server connection on our own loop beside libpulse's threaded
//     loop (the comparator, bench/pulse_threaded_loop.hpp), with keepers and
//     with following devices, and on our loop without shared memory (the
//     server then sends no release for each block we write, but everything
//     goes through the socket): wake-ups, read and write system calls and CPU
//     of the sound server thread.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "audio/input_feed.hpp"
#include "audio/pipeline.hpp"
#include "audio/pipeline_handle.hpp"
#include "audio/pulse_backend.hpp"
#include "pulse_server.hpp"
#include "pulse_threaded_loop.hpp"

namespace {

using namespace zelko::audio;
using namespace std::chrono_literals;

constexpr std::size_t kFrame = 480;

PipelineConfig config() {
  PipelineConfig c;
  c.gate = Gate::open();
  return c;
}

// The /proc/self/task entries of this process's threads whose names start with one of the prefixes.
std::vector<std::string> thread_dirs(const std::vector<std::string>& prefixes) {
  std::vector<std::string> out;
  DIR* d = opendir("/proc/self/task");
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const std::string base = std::string("/proc/self/task/") + e->d_name;
    std::string name;
    std::getline(std::ifstream(base + "/comm"), name);
    for (const auto& p : prefixes)
      if (name.rfind(p, 0) == 0) {
        out.push_back(base);
        break;
      }
  }
  closedir(d);
  return out;
}

// CPU seconds of the threads (the scheduler's own count, in ns, not clock ticks).
double thread_cpu(const std::vector<std::string>& prefixes) {
  double total = 0;
  for (const auto& base : thread_dirs(prefixes)) {
    unsigned long long ns = 0;
    if (std::ifstream(base + "/schedstat") >> ns) total += static_cast<double>(ns) / 1e9;
  }
  return total;
}

// Read and write system calls of the threads (read(2) and write(2) alike, not poll or sockets' sendmsg).
std::pair<unsigned long long, unsigned long long> thread_syscalls(const std::vector<std::string>& prefixes) {
  unsigned long long reads = 0, writes = 0;
  for (const auto& base : thread_dirs(prefixes)) {
    std::ifstream io(base + "/io");
    for (std::string line; std::getline(io, line);) {
      if (line.rfind("syscr:", 0) == 0) reads += std::stoull(line.substr(6));
      if (line.rfind("syscw:", 0) == 0) writes += std::stoull(line.substr(6));
    }
  }
  return {reads, writes};
}

// Voluntary context switches (sleeps) of the threads.
unsigned long long thread_sleeps(const std::vector<std::string>& prefixes) {
  unsigned long long total = 0;
  for (const auto& base : thread_dirs(prefixes)) {
    std::ifstream status(base + "/status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) total += std::stoull(line.substr(24));
  }
  return total;
}

double rss_mb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

// CPU seconds of this process's children (the test sound server and its clients).
double children_cpu() {
  const long ticks = sysconf(_SC_CLK_TCK);
  double total = 0;
  std::ifstream children("/proc/self/task/" + std::to_string(getpid()) + "/children");
  int pid = 0;
  while (children >> pid) {
    std::string stat;
    std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/stat"), stat);
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    std::string f;
    unsigned long long utime = 0, stime = 0;
    for (int i = 0; i < 13 && fields >> f; ++i) {
      if (i == 11) utime = std::stoull(f);
      if (i == 12) stime = std::stoull(f);
    }
    total += static_cast<double>(utime + stime) / ticks;
  }
  return total;
}

struct Sample {
  double pipeline, clients;
  unsigned long long pipeline_sleeps, client_sleeps;
  std::pair<unsigned long long, unsigned long long> client_syscalls;
  double server;
};

double thread_cpu_now() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

// The floor: the same pipeline ticks on this thread, back to back, or (paced)
// each on its own 10 ms deadline with a sleep in between, as the pipeline
// thread runs them.
double core_share(int frames, bool paced) {
  auto stats = std::make_shared<PipelineStats>();
  auto [producer, consumer] = packet::make_packet_ring();
  auto p = pipeline::AudioPipeline::create(config(), stats, std::move(producer), [] {}).value();
  p.warm_up();
  std::vector<float> in(kFrame, 0.0f), out(kFrame, 0.0f);
  // Speech-like input keeps the encoder and the suppressors honest.
  feed::Talker talker(180.0f, true);
  packet::AudioPacket drop;
  timespec next{};
  clock_gettime(CLOCK_MONOTONIC, &next);
  const double start = thread_cpu_now();
  for (int i = 0; i < frames; ++i) {
    talker.fill(in);
    (void)p.tick(in, out);
    while (consumer.pop(drop)) {
    }
    if (!paced) continue;
    next.tv_nsec += 10'000'000;
    if (next.tv_nsec >= 1'000'000'000) {
      next.tv_nsec -= 1'000'000'000;
      ++next.tv_sec;
    }
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
  }
  return (thread_cpu_now() - start) / frames / 0.010;
}

void BM_BareCoreTick(benchmark::State& state) {
  auto stats = std::make_shared<PipelineStats>();
  auto [producer, consumer] = packet::make_packet_ring();
  auto p = pipeline::AudioPipeline::create(config(), stats, std::move(producer), [] {}).value();
  p.warm_up();
  std::vector<float> in(kFrame, 0.0f), out(kFrame, 0.0f);
  packet::AudioPacket drop;
  for (auto _ : state) {
    (void)p.tick(in, out);
    while (consumer.pop(drop)) {
    }
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_BareCoreTick);

// What one real-time run on a sound server shows, for the side-by-side table.
struct DeviceFigures {
  bool ran = false;
  double cpu_pct = 0;
  double client_cpu_pct = 0;
  double client_wakes_per_s = 0;
  double client_reads_per_s = 0;
  double client_writes_per_s = 0;
  double client_us_per_wake = 0;
  double server_cpu_pct = 0;
  double pipeline_wakes_per_s = 0;
  double longest_capture_gap_ms = 0;
  double typical_capture_gap_ms = 0;
  double captures_per_s = 0;
  double underruns_per_min = 0;
  double mic_glitches_per_min = 0;
  double speaker_glitches_per_min = 0;
};

// What one run's streams ask, and the loop their connection runs on.
struct Streams {
  zelko::audio::device::pulse::Timing timing;
  // libpulse's threaded loop, the comparator, instead of our own.
  bool threaded_loop = false;
  // Off: the streams' connection is made with no shared memory (a client
  // configuration of its own, which libpulse reads only from a file).
  bool shared_memory = true;
};

// keeper_ms as PulseServer::start takes it; verbose prints the full table.
DeviceFigures real_time_run(int keeper_ms, int seconds, bool verbose, const Streams& streams = {}) {
  DeviceFigures figures;
  auto server = zelko::test::PulseServer::start(keeper_ms);
  if (!server) {
    std::printf("no sound server: real-time figures skipped\n");
    return figures;
  }
  device::install_backend(std::make_shared<device::pulse::PulseBackend>(
      streams.timing, streams.threaded_loop ? device::pulse::LoopMaker(&zelko::bench::ThreadedLoop::make)
                                            : device::pulse::LoopMaker(&device::pulse::make_own_loop)));
  const bool follows = keeper_ms == zelko::test::PulseServer::kFollowsLatency;
  // The microphone hears the same speech-like talker as the floor's loop: it
  // is played into the sink whose monitor the virtual microphone records.
  {
    const auto talk = server->dir() / "talker.raw";
    std::vector<float> samples(static_cast<std::size_t>(seconds + 10) * 48000);
    feed::Talker talker(180.0f, true);
    for (std::size_t at = 0; at + kFrame <= samples.size(); at += kFrame)
      talker.fill(std::span(samples.data() + at, kFrame));
    std::ofstream(talk, std::ios::binary)
        .write(reinterpret_cast<const char*>(samples.data()),
               static_cast<std::streamsize>(samples.size() * sizeof(float)));
    server->spawn_kept({"/usr/bin/pacat", "--playback", "--raw", "--format=float32le", "--rate=48000",
                        "--channels=1", "--latency-msec=250", "-d",
                        follows ? zelko::test::PulseServer::kRoom : zelko::test::PulseServer::kSink,
                        talk.string()});
  }
  AudioSetup setup;
  setup.source = {AudioSource::Microphone{}};
  setup.input_device = zelko::test::PulseServer::kSourceName;
  setup.output_device = zelko::test::PulseServer::kSinkName;
  setup.pipeline = config();
  // Warm the owner thread and the library before measuring memory.
  (void)owner::list_devices();
  const double rss_before = rss_mb();
  auto [producer, consumer] = packet::make_packet_ring();
  const auto private_config = server->dir() / "client.conf";
  if (!streams.shared_memory) {
    std::ofstream(private_config) << "enable-shm = no\n";
    ::setenv("PULSE_CLIENTCONFIG", private_config.c_str(), 1);
  }
  const auto opened_at = std::chrono::steady_clock::now();
  auto h = pipeline::PipelineHandle::open(setup, pipeline::Outgoing{std::move(producer), [] {}});
  ::unsetenv("PULSE_CLIENTCONFIG");
  if (!h) {
    std::printf("open failed: %s\n", h.error().display().c_str());
    device::install_backend(nullptr);
    return figures;
  }
  while (h->stats()->frames.load() == 0 && std::chrono::steady_clock::now() - opened_at < 5s)
    std::this_thread::sleep_for(100us);
  const double first_frame_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - opened_at).count();
  std::this_thread::sleep_for(1s);
  const double rss_open = rss_mb();
  // Ours: the pipeline thread and the streams' sound server client threads.
  const std::vector<std::string> pipeline_thread{"zelko-audio-pip"};
  const std::vector<std::string> client_threads{"zelko-pulse", "threaded-ml"};
  const auto sample = [&] {
    return Sample{thread_cpu(pipeline_thread),     thread_cpu(client_threads),
                  thread_sleeps(pipeline_thread),  thread_sleeps(client_threads),
                  thread_syscalls(client_threads), children_cpu()};
  };
  const Sample before = sample();
  const auto captures_start = h->stats()->capture_callbacks.load();
  const auto renders_start = h->stats()->render_callbacks.load();
  const auto mic_glitches_start = h->stats()->capture_xruns.load();
  const auto speaker_glitches_start = h->stats()->output_xruns.load();
  const auto underruns_start = h->stats()->underruns.load();
  const auto wall_start = std::chrono::steady_clock::now();
  packet::AudioPacket drop;
  const auto end = wall_start + std::chrono::seconds(seconds);
  float heard_peak = 0.0f;
  // The longest capture gap of every second, as the engine reads it.
  std::vector<std::uint64_t> second_gaps;
  h->stats()->capture_gap_us.store(0);
  auto next_second = wall_start + 1s;
  while (std::chrono::steady_clock::now() < end) {
    while (consumer.pop(drop)) {
    }
    heard_peak = std::max(heard_peak, h->stats()->capture_peak.load());
    if (std::chrono::steady_clock::now() >= next_second) {
      second_gaps.push_back(h->stats()->capture_gap_us.exchange(0));
      next_second += 1s;
    }
    std::this_thread::sleep_for(5ms);
  }
  std::sort(second_gaps.begin(), second_gaps.end());
  const Sample after = sample();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
  const auto share = [wall](double a, double b) { return (b - a) / wall * 100; };
  const auto rate = [wall](unsigned long long a, unsigned long long b) {
    return static_cast<double>(b - a) / wall;
  };
  const double pipeline_pct = share(before.pipeline, after.pipeline);
  const double clients_pct = share(before.clients, after.clients);
  const double realtime_pct = pipeline_pct + clients_pct;
  const double captures_per_s =
      static_cast<double>(h->stats()->capture_callbacks.load() - captures_start) / wall;
  const double renders_per_s =
      static_cast<double>(h->stats()->render_callbacks.load() - renders_start) / wall;
  const auto frames = h->stats()->frames.load();
  const auto underruns = h->stats()->underruns.load();
  const double minutes = wall / 60.0;
  figures.ran = true;
  figures.cpu_pct = realtime_pct;
  figures.client_cpu_pct = clients_pct;
  figures.client_wakes_per_s = rate(before.client_sleeps, after.client_sleeps);
  figures.client_reads_per_s = rate(before.client_syscalls.first, after.client_syscalls.first);
  figures.client_writes_per_s = rate(before.client_syscalls.second, after.client_syscalls.second);
  figures.client_us_per_wake = after.client_sleeps > before.client_sleeps
                                   ? (after.clients - before.clients) /
                                         static_cast<double>(after.client_sleeps - before.client_sleeps) * 1e6
                                   : 0.0;
  figures.server_cpu_pct = share(before.server, after.server);
  figures.pipeline_wakes_per_s = rate(before.pipeline_sleeps, after.pipeline_sleeps);
  figures.captures_per_s = captures_per_s;
  figures.longest_capture_gap_ms = second_gaps.empty() ? 0 : static_cast<double>(second_gaps.back()) / 1000;
  figures.typical_capture_gap_ms =
      second_gaps.empty() ? 0 : static_cast<double>(second_gaps[second_gaps.size() / 2]) / 1000;
  figures.underruns_per_min = static_cast<double>(underruns - underruns_start) / minutes;
  figures.mic_glitches_per_min =
      static_cast<double>(h->stats()->capture_xruns.load() - mic_glitches_start) / minutes;
  figures.speaker_glitches_per_min =
      static_cast<double>(h->stats()->output_xruns.load() - speaker_glitches_start) / minutes;
  h = std::unexpected(zelko::Error("closed"));
  device::install_backend(nullptr);
  if (!verbose) return figures;
  const double floor_pct = core_share(static_cast<int>(frames), false) * 100;
  const double paced_pct = core_share(static_cast<int>(frames), true) * 100;

  std::printf("\n%-48s %10s %10s %10s\n", "", "real time", "bare core", "paced core");
  std::printf("%-48s %9.2f%% %9.2f%% %9.2f%%\n", "CPU, share of one core (ours)", realtime_pct, floor_pct,
              paced_pct);
  std::printf("%-48s %9.2f%% %10s %10s\n", "  pipeline thread", pipeline_pct, "-", "-");
  std::printf("%-48s %9.2f%% %10s %10s\n", "  sound server client threads", clients_pct, "-", "-");
  std::printf("%-48s %10.2f %10.2f %10s\n", "ratio to the paced floor (goal <= 1.3)",
              realtime_pct / paced_pct, floor_pct / paced_pct, "1.00");
  std::printf("%-48s %10.2f %10s %10.2f\n", "ratio to the back-to-back floor", realtime_pct / floor_pct,
              "1.00", paced_pct / floor_pct);
  std::printf("%-48s %10d %10s %10s\n", "latency the keeper streams ask, ms", keeper_ms, "-", "-");
  std::printf("%-48s %9.2f%% %10s %10s\n", "test sound server and its keepers (not ours)",
              share(before.server, after.server), "-", "-");
  std::printf("%-48s %10.1f %10s %10s\n", "RSS added by the open set, MB (goal <= 8)", rss_open - rss_before,
              "-", "-");
  std::printf("%-48s %10.1f %10s %10s\n", "open to first captured frame, ms (goal < 150)", first_frame_ms,
              "-", "-");
  std::printf("%-48s %10.0f %10s %10s\n", "wake-ups per second: pipeline thread",
              rate(before.pipeline_sleeps, after.pipeline_sleeps), "-", "-");
  std::printf("%-48s %10.0f %10s %10s\n", "  sound server client threads",
              rate(before.client_sleeps, after.client_sleeps), "-", "-");
  const double client_wakes = static_cast<double>(after.client_sleeps - before.client_sleeps);
  std::printf("%-48s %10.0f %10s %10s\n", "  CPU per client thread wake-up, us",
              client_wakes > 0 ? (after.clients - before.clients) / client_wakes * 1e6 : 0.0, "-", "-");
  std::printf("%-48s %10.0f %10s %10s\n", "capture callbacks per second", captures_per_s, "-", "-");
  std::printf("%-48s %10.0f %10s %10s\n", "render callbacks per second", renders_per_s, "-", "-");
  std::printf("%-48s %10.3f %10s %10s\n", "microphone peak during the run (talker heard)", heard_peak, "-",
              "-");
  std::printf("%-48s %10llu %10s %10s\n", "frames made", static_cast<unsigned long long>(frames), "-", "-");
  std::printf("%-48s %10llu %10s %10s\n", "underruns", static_cast<unsigned long long>(underruns), "-", "-");
  return figures;
}

// One column of the side-by-side table: a run and what its streams asked.
struct Column {
  const char* name;
  int keeper_ms;
  Streams streams;
  // Runs of the column, taken in turns with the other columns of as many.
  int rounds = 1;
  std::vector<DeviceFigures> runs{};
  DeviceFigures figures{};
};

// Each figure's median over the runs: on a shared machine one run may be disturbed.
DeviceFigures median(const std::vector<DeviceFigures>& runs) {
  DeviceFigures m;
  m.ran = !runs.empty();
  for (const auto& r : runs) m.ran = m.ran && r.ran;
  if (!m.ran) return m;
  for (double DeviceFigures::*f :
       {&DeviceFigures::cpu_pct, &DeviceFigures::client_cpu_pct, &DeviceFigures::client_wakes_per_s,
        &DeviceFigures::client_reads_per_s, &DeviceFigures::client_writes_per_s,
        &DeviceFigures::client_us_per_wake, &DeviceFigures::server_cpu_pct,
        &DeviceFigures::pipeline_wakes_per_s, &DeviceFigures::longest_capture_gap_ms,
        &DeviceFigures::typical_capture_gap_ms, &DeviceFigures::captures_per_s,
        &DeviceFigures::underruns_per_min, &DeviceFigures::mic_glitches_per_min,
        &DeviceFigures::speaker_glitches_per_min}) {
    std::vector<double> values;
    for (const auto& r : runs) values.push_back(r.*f);
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2),
                     values.end());
    m.*f = values[values.size() / 2];
  }
  return m;
}

// The same run on devices that follow the latency our streams ask (as
// hardware does), beside the keeper-driven one; on both, our own loop beside
// libpulse's threaded one; on following devices our loop without shared
// memory, and the speakers asking 20 ms at a time on a 60, a 50 and a 40 ms
// queue beside our 10 ms.
void device_comparison(const std::vector<Column>& columns) {
  for (const auto& c : columns)
    if (!c.figures.ran) return;
  std::printf("\n%-48s", "");
  for (const auto& c : columns) std::printf(" %12s", c.name);
  const auto row = [&](const char* what, const char* format, auto value) {
    std::printf("\n%-48s", what);
    for (const auto& c : columns) std::printf(format, value(c));
  };
  const auto text_row = [&](const char* what, auto value) {
    std::printf("\n%-48s", what);
    for (const auto& c : columns) std::printf(" %12s", value(c));
  };
  text_row("latency the keeper streams ask, ms", [](const Column& c) {
    static char text[16];
    if (c.keeper_ms == zelko::test::PulseServer::kFollowsLatency) return "none";
    std::snprintf(text, sizeof text, "%d", c.keeper_ms);
    return static_cast<const char*>(text);
  });
  row("runs (figures are their medians)", " %12.0f", [](const Column& c) { return 1.0 * c.runs.size(); });
  text_row("sound server loop",
           [](const Column& c) { return c.streams.threaded_loop ? "libpulse's" : "ours"; });
  text_row("shared memory", [](const Column& c) { return c.streams.shared_memory ? "yes" : "no"; });
  row("speakers' queue asked, ms", " %12.0f",
      [](const Column& c) { return 1.0 * c.streams.timing.render_queue_ms; });
  row("speakers' request asked, ms", " %12.0f",
      [](const Column& c) { return 1.0 * c.streams.timing.render_request_ms; });
  row("capture callbacks per second", " %12.0f", [](const Column& c) { return c.figures.captures_per_s; });
  row("capture gap, typical second's longest, ms", " %12.1f",
      [](const Column& c) { return c.figures.typical_capture_gap_ms; });
  row("capture gap, longest, ms", " %12.1f",
      [](const Column& c) { return c.figures.longest_capture_gap_ms; });
  row("underruns per minute", " %12.1f", [](const Column& c) { return c.figures.underruns_per_min; });
  row("microphone glitches per minute", " %12.1f",
      [](const Column& c) { return c.figures.mic_glitches_per_min; });
  row("speaker glitches per minute", " %12.1f",
      [](const Column& c) { return c.figures.speaker_glitches_per_min; });
  row("CPU, share of one core (ours), %", " %12.2f", [](const Column& c) { return c.figures.cpu_pct; });
  row("  sound server client threads, %", " %12.2f",
      [](const Column& c) { return c.figures.client_cpu_pct; });
  row("test sound server and its keepers (not ours), %", " %12.2f",
      [](const Column& c) { return c.figures.server_cpu_pct; });
  row("wake-ups per second: sound server client threads", " %12.0f",
      [](const Column& c) { return c.figures.client_wakes_per_s; });
  row("  their read system calls per second", " %12.0f",
      [](const Column& c) { return c.figures.client_reads_per_s; });
  row("  their write system calls per second", " %12.0f",
      [](const Column& c) { return c.figures.client_writes_per_s; });
  row("  CPU per wake-up, us", " %12.1f", [](const Column& c) { return c.figures.client_us_per_wake; });
  row("  pipeline thread", " %12.0f", [](const Column& c) { return c.figures.pipeline_wakes_per_s; });
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  const char* keeper_text = std::getenv("ZELKO_BENCH_KEEPER_MS");
  const int keeper_ms = keeper_text ? std::max(1, std::atoi(keeper_text)) : 30;
  const char* secs_text = std::getenv("ZELKO_BENCH_SECONDS");
  const int seconds = secs_text ? std::max(1, std::atoi(secs_text)) : 20;
  // The two loops are compared over this many runs each, taken in turns.
  const char* rounds_text = std::getenv("ZELKO_BENCH_LOOP_ROUNDS");
  const int rounds = rounds_text ? std::max(1, std::atoi(rounds_text)) : 3;
  using zelko::audio::device::pulse::Timing;
  const int follows = zelko::test::PulseServer::kFollowsLatency;
  const Streams old_loop{Timing{}, true, true};
  const Streams no_shm{Timing{}, false, false};
  std::vector<Column> columns{{"keepers", keeper_ms, {}, rounds},
                              {"keepers old", keeper_ms, old_loop, rounds},
                              {"follows", follows, {}, rounds},
                              {"follows old", follows, old_loop, rounds},
                              {"follows noshm", follows, no_shm},
                              {"20 on 60 ms", follows, {Timing{60, 20, 10}}},
                              {"20 on 50 ms", follows, {Timing{50, 20, 10}}},
                              {"20 on 40 ms", follows, {Timing{40, 20, 10}}}};
  for (int round = 0; round < rounds; ++round)
    for (std::size_t i = 0; i < columns.size(); ++i)
      if (round < columns[i].rounds)
        columns[i].runs.push_back(
            real_time_run(columns[i].keeper_ms, seconds, i == 0 && round == 0, columns[i].streams));
  for (auto& c : columns) c.figures = median(c.runs);
  device_comparison(columns);
  benchmark::Shutdown();
  return 0;
}
