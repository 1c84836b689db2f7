// One voice engine in a call with 1 and with 8 friends on loopback: scripted sound devices
// make a tone, the engine encodes it and sends every 10 ms packet to each friend; each
// friend (a bare peer connection) sends the engine 100 packets a second. Measured: CPU per
// call-second of the engine's own threads ("zelko-voice", its runtime workers and the send
// thread; the audio pipeline is not counted) and resident memory per friend. The floor,
// in the same run: bare peer connections on a two-worker runtime carrying the same packets
// both ways to the same friends; beside it a second floor whose connections are built as
// the engine builds its links (its ICE timings, loss tap and socket buffers), which leaves
// only the engine's own threads and hand-offs as the difference. Goal: the engine at most
// 30 % over the floor, linear in friends. ZELKO_BENCH_SECONDS sets the measured seconds (default 5),
// ZELKO_BENCH_FRIENDS runs only the call with that many friends, ZELKO_BENCH_ROUNDS sets the rounds (default
// 3; the least CPU of each side is reported).
#include <dirent.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "audio/scripted_backend.hpp"
#include "protocol/ice_candidate.hpp"
#include "voice/engine/engine_loop.hpp"
#include "voice/links/buffered_runtime.hpp"
#include "voice/links/peer_setup.hpp"
#include "voice/supervision/loss_tap.hpp"
#include "webrtc/media_stream/track_local_static_rtp.hpp"
#include "webrtc/peer_connection/builder.hpp"

namespace asio = boost::asio;
using namespace zelko;
using namespace zelko::webrtc;
using namespace std::chrono_literals;

namespace {

// Reads the file word by word up to the resident set entry, whose number is in kB. Returns 0 if
// the entry cannot be found.
long rss_kb() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") {
      long kb = 0;
      status >> kb;
      return kb;
    }
  }
  return 0;
}

// CPU nanoseconds and context switches of one thread.
struct ThreadUse {
  double ns = 0;
  double switches = 0;
};

// The use of this process's threads whose name begins with `prefix`, keyed by thread id and
// name.
std::map<std::string, ThreadUse> thread_use(const std::string& prefix) {
  std::map<std::string, ThreadUse> out;
  DIR* dir = ::opendir("/proc/self/task");
  // Without the directory the result is an empty map, and the deltas computed from it are then 0.
  if (!dir) return out;
  // Length of one clock tick, for the fallback below: at 100 ticks a second it is 10,000,000 ns.
  const double tick_ns = 1e9 / static_cast<double>(::sysconf(_SC_CLK_TCK));
  while (auto* e = ::readdir(dir)) {
    const std::string tid = e->d_name;
    if (tid == "." || tid == "..") continue;
    std::ifstream comm("/proc/self/task/" + tid + "/comm");
    std::string name;
    std::getline(comm, name);
    // Matches only at position 0, so a prefix also takes in longer names that start with it. A
    // thread that ended since the directory was read gives an empty name and is skipped here.
    if (name.rfind(prefix, 0) != 0) continue;
    ThreadUse use;
    std::ifstream status("/proc/self/task/" + tid + "/status");
    std::string key;
    while (status >> key) {
      // Voluntary switches (the thread waited) and involuntary ones (it was preempted) are added
      // into one figure.
      if (key == "voluntary_ctxt_switches:" || key == "nonvoluntary_ctxt_switches:") {
        double n = 0;
        status >> n;
        use.switches += n;
      }
    }
    // The first number of schedstat is the thread's time on the CPU in nanoseconds, much finer
    // than clock ticks. The stat file below is used only when this one cannot be read.
    std::ifstream sched("/proc/self/task/" + tid + "/schedstat");
    if (sched >> use.ns) {
      out[tid + " " + name] = use;
      continue;
    }
    std::ifstream stat("/proc/self/task/" + tid + "/stat");
    std::string line;
    std::getline(stat, line);
    // The thread name stands in parentheses and may itself hold spaces or a closing parenthesis,
    // so the fields are counted from the last one.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::vector<std::string> fields;
    std::string f;
    // Skipping the parenthesis and the space makes fields[0] the state, which is field 3 of the
    // line. User and system time are fields 14 and 15, hence indexes 11 and 12.
    for (char c : line.substr(close + 2)) {
      if (c == ' ') {
        fields.push_back(f);
        f.clear();
      } else {
        f += c;
      }
    }
    // The last word of the line is not pushed, as no space follows it; more than 12 entries means
    // both times were read.
    if (fields.size() > 12) {
      // At 100 ticks a second, 30 user and 20 system ticks give 50 x 10 ms = 500 ms.
      use.ns = (std::stod(fields[11]) + std::stod(fields[12])) * tick_ns;
      out[tid + " " + name] = use;
    }
  }
  ::closedir(dir);
  return out;
}

// Only threads present in both snapshots count. One that started or ended in between has no usable
// difference and is left out.
double cpu_delta_ms(const std::map<std::string, ThreadUse>& before,
                    const std::map<std::string, ThreadUse>& after) {
  double ns = 0;
  for (auto& [tid, t] : after)
    if (auto it = before.find(tid); it != before.end()) ns += t.ns - it->second.ns;
  return ns / 1e6;
}

double switches_delta(const std::map<std::string, ThreadUse>& before,
                      const std::map<std::string, ThreadUse>& after) {
  double n = 0;
  for (auto& [tid, t] : after)
    if (auto it = before.find(tid); it != before.end()) n += t.switches - it->second.switches;
  return n;
}

// The same per thread name, in ms of CPU and in context switches per second:
// "zelko-voice=1.2/25 zelko-voice-rt=3.4/410 ...".
std::string use_by_name(const std::map<std::string, ThreadUse>& before,
                        const std::map<std::string, ThreadUse>& after, double seconds) {
  std::map<std::string, ThreadUse> by_name;
  for (auto& [key, t] : after)
    if (auto it = before.find(key); it != before.end()) {
      // The key is "tid name", so the part after the first space groups all threads of one name,
      // such as the workers of a pool.
      auto& u = by_name[key.substr(key.find(' ') + 1)];
      u.ns += t.ns - it->second.ns;
      u.switches += t.switches - it->second.switches;
    }
  std::string out;
  for (auto& [name, u] : by_name) {
    if (!out.empty()) out += ' ';
    char buf[128];
    // Both figures are per measured second: 17 ms of CPU over 5 seconds prints as 3.40.
    std::snprintf(buf, sizeof buf, "%s=%.2f/%.0f", name.c_str(), u.ns / 1e6 / seconds, u.switches / seconds);
    out += buf;
  }
  return out;
}

// A zero or negative duration completes at once, which start_sending relies on when it is running
// late.
asio::awaitable<void> bench_sleep(std::chrono::microseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// A thread pool running one io_context, its threads named for the CPU count.
struct Pool {
  asio::io_context io;
  // Keeps run() from returning while no coroutine is pending. It is built from io, so it must be
  // declared after it.
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  // The name decides what is measured, since thread_use selects by it. Linux refuses names longer
  // than 15 characters, and the thread would then keep the name it inherited.
  Pool(std::size_t n, const char* name) {
    for (std::size_t i = 0; i < n; ++i)
      threads.emplace_back([this, name] {
        ::pthread_setname_np(::pthread_self(), name);
        io.run();
      });
  }
  // stop() makes run() return even with coroutines still suspended, and the joins make sure no
  // thread uses io when the members are destroyed.
  ~Pool() {
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }
};

// Collects what a connection reports on its own threads, for the benchmark's main thread to fetch.
// The mutex guards both lists; connected is atomic because it is polled without the lock, and it
// stays true once set.
class BareHandler : public peer_connection::PeerConnectionEventHandler {
 public:
  std::mutex mutex;
  std::vector<stack::RTCIceCandidateInit> candidates;
  std::atomic<bool> connected{false};
  std::vector<media_stream::TrackRemotePtr> tracks;
  asio::awaitable<void> on_ice_candidate(stack::RTCIceCandidate c) override {
    if (auto init = c.to_init()) {
      std::lock_guard lock(mutex);
      candidates.push_back(*init);
    }
    co_return;
  }
  asio::awaitable<void> on_ice_connection_state_change(stack::RTCIceConnectionState) override { co_return; }
  asio::awaitable<void> on_ice_gathering_state_change(stack::RTCIceGatheringState) override { co_return; }
  asio::awaitable<void> on_connection_state_change(stack::RTCPeerConnectionState s) override {
    if (s == stack::RTCPeerConnectionState::Connected) connected = true;
    co_return;
  }
  asio::awaitable<void> on_track(media_stream::TrackRemotePtr track) override {
    std::lock_guard lock(mutex);
    tracks.push_back(std::move(track));
    co_return;
  }
  // Swaps the list for an empty one under the lock, so each candidate is handed out once.
  std::vector<stack::RTCIceCandidateInit> take_candidates() {
    std::lock_guard lock(mutex);
    return std::exchange(candidates, {});
  }
  // Gives out the first track and drops the rest, or returns null when none has arrived yet.
  media_stream::TrackRemotePtr take_track() {
    std::lock_guard lock(mutex);
    if (tracks.empty()) return nullptr;
    auto t = tracks.front();
    tracks.clear();
    return t;
  }
};

// A bare peer connection with Opus and redundant audio, one local track.
struct Bare {
  std::shared_ptr<BareHandler> handler = std::make_shared<BareHandler>();
  peer_connection::PeerConnectionPtr pc;
  std::shared_ptr<media_stream::TrackLocalStaticRtp> track;
  std::uint32_t ssrc = 0;
  // Counted by drain on a pool thread and read by the measuring thread, hence atomic.
  std::atomic<std::uint64_t> received{0};
  // Touched only in start_drain, which the main thread calls, so it needs no lock.
  bool draining = false;
};

// The connection of the floor is either a plain one or one built as the engine builds its
// links (its ICE timings, the loss tap, the larger socket buffers behind the impairing socket).
enum class Build { Plain, AsTheEngine };

// Builds the connection and its local track into p, and returns false when a step reports failure.
// The engine's settings replace the whole stack configuration and the runtime; the plain build
// registers just the two codecs and the default interceptors.
asio::awaitable<bool> make_bare(Bare& p, std::uint32_t ssrc, Build build = Build::Plain) {
  peer_connection::PeerConnectionBuilder b;
  if (build == Build::AsTheEngine) {
    auto config = voice::engine::peer_stack_config(voice::engine::VoiceConfig{}, 4s, true,
                                                   std::make_shared<voice::rtcp::LossRecord>());
    if (!config) co_return false;
    b.stack_config = std::move(*config);
    b.runtime = voice::sockets::peer_runtime(voice::sockets::kPeerSocketBuffer,
                                             std::make_shared<voice::sockets::SocketKnobs>(),
                                             std::make_shared<webrtc::runtime::ReactorPool>());
  } else {
    (void)b.stack_config.media_engine.register_codec(voice::engine::opus_codec(), stack::MediaKind::Audio);
    (void)b.stack_config.media_engine.register_codec(voice::engine::red_codec(), stack::MediaKind::Audio);
    b.stack_config.interceptors =
        stack::register_default_interceptors(b.stack_config.media_engine, {}).value();
  }
  // Port 0 lets the system choose a free port, so many connections can share the loopback address.
  b.udp_bind_addresses = {"127.0.0.1:0"};
  b.handler = p.handler;
  auto pc = co_await b.build();
  if (!pc) co_return false;
  p.pc = *pc;
  stack::TrackCoding coding;
  coding.ssrc = ssrc;
  coding.codec = voice::engine::opus_codec().capability;
  // send_packet writes this SSRC into its packets, so it must be the one the track's coding was
  // made with.
  p.ssrc = ssrc;
  p.track = media_stream::TrackLocalStaticRtp::create(stack::TrackDescription::make(
      "zelko", "mic-" + std::to_string(ssrc), "microphone", stack::MediaKind::Audio, {coding}));
  co_return p.pc->add_track(p.track).has_value();
}

// Counts RTP packets only and ignores other track events. It ends when read gives nothing more,
// and it holds its own reference to the track, but p must outlive it.
asio::awaitable<void> drain(Bare& p, media_stream::TrackRemotePtr track) {
  for (;;) {
    auto e = co_await track->read();
    if (!e) co_return;
    if (std::holds_alternative<media_stream::track_event::OnRtpPacket>(*e)) ++p.received;
  }
}

// Starts reading the remote track once it is there.
void start_drain(Bare& p, asio::io_context& io) {
  // Called again and again during warm-up; the flag makes sure a connection gets at most one
  // reader.
  if (p.draining) return;
  if (auto track = p.handler->take_track()) {
    p.draining = true;
    asio::co_spawn(io, drain(p, std::move(track)), asio::detached);
  }
}

asio::awaitable<void> send_packet(Bare& p, std::uint16_t seq) {
  wire::RtpPacket packet;
  packet.header.payload_type = 111;
  packet.header.sequence_number = seq;
  // 480 samples per packet are 10 ms at 48 kHz, in step with the sending rate.
  packet.header.timestamp = 480u * seq;
  packet.header.ssrc = p.ssrc;
  static const std::vector<std::uint8_t> payload(80, 0x55);
  packet.payload = wire::SharedBytes(payload);
  (void)co_await p.track->write_rtp(std::move(packet));
}

// 100 packets a second on every connection of the list until `stop`; the future is ready
// once the loop has let go of the connections, which may then go.
std::future<void> start_sending(asio::io_context& io, std::vector<Bare*> peers, std::atomic<bool>& stop) {
  // Shared between this function and the coroutine, which runs on after this function has
  // returned.
  auto ended = std::make_shared<std::promise<void>>();
  auto done = ended->get_future();
  asio::co_spawn(
      io,
      [peers = std::move(peers), &stop, ended]() -> asio::awaitable<void> {
        const auto start = std::chrono::steady_clock::now();
        for (std::uint16_t seq = 0; !stop; ++seq) {
          // Each deadline is counted from the start and not from the last packet, so the time
          // spent sending does not add up to drift: packet 250 is due 2.5 s in. A late round
          // sleeps for no time and catches up.
          const auto due = start + 10ms * seq;
          co_await bench_sleep(
              std::chrono::duration_cast<std::chrono::microseconds>(due - std::chrono::steady_clock::now()));
          for (auto* p : peers) {
            if (stop) break;
            co_await send_packet(*p, seq);
          }
        }
        // Set after the last use of the peers, so a caller that sees the future ready can close
        // and destroy them.
        ended->set_value();
      },
      asio::detached);
  return done;
}

// Runs a coroutine on `io` and waits for it from this thread.
template <class F>
void on_pool(asio::io_context& io, F f) {
  // The caller blocks until f is done, which is why the callers' lambdas may capture locals by
  // reference. It must not be called from the pool's own thread: with a single thread the wait
  // would never end.
  std::promise<void> done;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await f();
        done.set_value();
      },
      asio::detached);
  done.get_future().wait();
}

struct Figures {
  double cpu_ms_per_s = 0;
  double switches_per_s = 0;
  std::string threads;
  double rss_kb_per_friend = 0;
  std::uint64_t min_received = 0;
  // Stays false on an early return, so a run that could not start counts as failed.
  bool ok = false;
};

// Created in main before the first run; pump_for drives it.
std::shared_ptr<audio::device::ScriptedBackend> g_devices;

// Pumps the scripted devices for `d` while `step` runs each pass.
template <class F>
void pump_for(std::chrono::steady_clock::duration d, F step) {
  const auto end = std::chrono::steady_clock::now() + d;
  auto last = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < end) {
    const auto now = std::chrono::steady_clock::now();
    // The devices are advanced by the real time passed since the last pass, so a step that blocks
    // for 20 ms is made up for in the next call.
    g_devices->pump(std::chrono::duration_cast<std::chrono::microseconds>(now - last));
    last = now;
    if (step()) return;
    std::this_thread::sleep_for(2ms);
  }
}

// Measures the engine with the given number of friends: connect them by passing signals from this
// thread, start the friends' packets, warm up for two seconds, then compare thread snapshots
// around the measured time.
Figures engine_run(std::size_t friends, double seconds) {
  Figures fig;
  Pool friend_pool(1, "bench-friends");
  std::vector<std::unique_ptr<Bare>> peers;
  for (std::size_t i = 0; i < friends; ++i) peers.push_back(std::make_unique<Bare>());
  // Taken before the engine and the connections exist, so the memory per friend includes a share
  // of the engine itself and the friend's own end of the link.
  const long rss0 = rss_kb();
  auto started = voice::engine::start_engine(voice::engine::VoiceConfig{}, {{"127.0.0.1:0"}});
  if (!started) return fig;
  std::optional<voice::engine::EngineHandle> handle;
  handle.emplace(std::move(*started));
  voice::engine::EngineConfig tone;
  tone.source = audio::AudioSource{audio::AudioSource::Tone{440.0f}};
  (void)handle->commands().try_send(voice::engine::command::Start{tone});
  std::map<std::int64_t, Bare*> by_id;
  for (std::size_t i = 0; i < friends; ++i) {
    const auto id = static_cast<std::int64_t>(1000 + i);
    by_id[id] = peers[i].get();
    on_pool(friend_pool.io, [&]() -> asio::awaitable<void> {
      (void)co_await make_bare(*peers[i], static_cast<std::uint32_t>(5000 + i));
    });
    (void)handle->commands().try_send(voice::engine::command::Call{voice::UserId(id)});
  }
  // Signals: the friend answers the engine's offer, candidates go both ways.
  std::map<std::int64_t, std::vector<std::string>> early_ice;
  // Friends whose remote description is set. Candidates for others are held in early_ice, because
  // a connection cannot take a candidate before it has a remote description.
  std::set<std::int64_t> answered;
  std::size_t connected = 0;
  std::map<std::int64_t, std::uint64_t> delivered;
  // One pass of signalling: handles the engine's events until its queue is empty, then hands the
  // friends' new candidates to the engine. It runs on the main thread, so its maps need no lock.
  auto route = [&] {
    for (;;) {
      auto [state, e] = handle->events().try_recv();
      if (state != RecvState::Value) break;
      if (auto* st = std::get_if<voice::engine::event::PeerStats>(&*e))
        delivered[st->user.value()] = st->delivered;
      if (auto* link = std::get_if<voice::engine::event::Link>(&*e))
        if (link->state == voice::engine::LinkState::Connected) ++connected;
      auto* sig = std::get_if<voice::engine::event::Signal>(&*e);
      if (!sig) continue;
      if (auto* offer = std::get_if<protocol::ClientMsg::RtcOffer>(&sig->msg.value)) {
        Bare* p = by_id[offer->to.value()];
        const auto id = offer->to.value();
        std::string answer_sdp;
        // The offer must be applied before the answer can be made, and the held candidates come
        // last. on_pool waits, so answer_sdp is filled when the answer is sent below.
        on_pool(friend_pool.io, [&]() -> asio::awaitable<void> {
          (void)co_await p->pc->set_remote_description(stack::RTCSessionDescription::offer(offer->sdp));
          auto answer = p->pc->create_answer(std::nullopt);
          if (!answer) co_return;
          (void)co_await p->pc->set_local_description(*answer);
          answer_sdp = answer->sdp;
          for (auto& c : early_ice[id])
            if (auto init = protocol::ice_candidate::from_json<stack::RTCIceCandidateInit>(c))
              (void)co_await p->pc->add_ice_candidate(*init);
        });
        // From here on, candidates for this friend skip early_ice and go straight to its
        // connection.
        answered.insert(id);
        (void)handle->commands().try_send(voice::engine::command::RemoteAnswer{offer->to, answer_sdp});
      } else if (auto* ice = std::get_if<protocol::ClientMsg::RtcIce>(&sig->msg.value)) {
        const auto id = ice->to.value();
        if (!answered.contains(id)) {
          early_ice[id].push_back(ice->candidate);
          continue;
        }
        Bare* p = by_id[id];
        on_pool(friend_pool.io, [&]() -> asio::awaitable<void> {
          if (auto init = protocol::ice_candidate::from_json<stack::RTCIceCandidateInit>(ice->candidate))
            (void)co_await p->pc->add_ice_candidate(*init);
        });
      }
    }
    for (auto& [id, p] : by_id)
      for (auto& c : p->handler->take_candidates())
        (void)handle->commands().try_send(
            voice::engine::command::RemoteIce{voice::UserId(id), protocol::ice_candidate::to_json(c)});
  };
  // Ends as soon as the links are up, and after 15 seconds in any case; the check for ok further
  // down then reports a missing link.
  pump_for(15s, [&] {
    route();
    return connected >= friends;
  });
  std::vector<Bare*> senders;
  for (auto& p : peers) senders.push_back(p.get());
  std::atomic<bool> stop{false};
  auto sending = start_sending(friend_pool.io, senders, stop);
  // The warm-up keeps connection setup out of the measurement, and gives the remote tracks time to
  // arrive so that start_drain can find them.
  pump_for(2s, [&] {
    route();
    for (auto& p : peers) start_drain(*p, friend_pool.io);
    return false;
  });
  // The friends' pool has a different thread name, so their share of the work is not counted here.
  const auto cpu0 = thread_use("zelko-voice");
  pump_for(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds)),
      [&] {
        route();
        return false;
      });
  const auto cpu1 = thread_use("zelko-voice");
  // Dividing by the measured time gives CPU per second of call: 100 ms over 5 s is 20 ms.
  fig.cpu_ms_per_s = cpu_delta_ms(cpu0, cpu1) / seconds;
  fig.switches_per_s = switches_delta(cpu0, cpu1) / seconds;
  fig.threads = use_by_name(cpu0, cpu1, seconds);
  fig.rss_kb_per_friend = static_cast<double>(rss_kb() - rss0) / static_cast<double>(friends);
  // All ones is the largest value, so the first friend's count replaces it in the minimum.
  fig.min_received = ~std::uint64_t{0};
  for (auto& p : peers) fig.min_received = std::min(fig.min_received, p->received.load());
  std::uint64_t heard = ~std::uint64_t{0};
  // A friend for whom no statistics came has no entry, and the lookup gives 0, which makes the run
  // fail.
  for (auto& [id, p] : by_id) heard = std::min(heard, delivered[id]);
  // Audio must have passed in both directions for each friend: received counts the engine's
  // packets at the friend, delivered comes from the engine's statistics. The last test rejects a
  // run without friends, where the minimum was never lowered.
  fig.ok = connected >= friends && fig.min_received > 0 && heard > 0 && heard != ~std::uint64_t{0};
  // The sending coroutine holds a reference to stop and plain pointers to the peers, so it is told
  // to end and waited for before the connections are closed.
  stop = true;
  (void)sending.wait_for(5s);
  handle.reset();
  on_pool(friend_pool.io, [&]() -> asio::awaitable<void> {
    for (auto& p : peers) co_await p->pc->close();
  });
  return fig;
}

// The same packets through bare connections: one side on a two-worker runtime, measured.
Figures floor_run(std::size_t friends, double seconds, Build build) {
  Figures fig;
  Pool friend_pool(1, "bench-friends");
  // The same number of workers as the engine's runtime, so that both sides of the comparison have
  // equal threads to run on.
  Pool floor_pool(voice::engine::kRuntimeWorkers, "bench-floor");
  std::vector<std::unique_ptr<Bare>> ours, theirs;
  const long rss0 = rss_kb();
  for (std::size_t i = 0; i < friends; ++i) {
    ours.push_back(std::make_unique<Bare>());
    theirs.push_back(std::make_unique<Bare>());
    Bare& x = *ours.back();
    Bare& y = *theirs.back();
    on_pool(floor_pool.io, [&]() -> asio::awaitable<void> {
      (void)co_await make_bare(x, static_cast<std::uint32_t>(7000 + i), build);
    });
    // The friend's side is left at the plain build in both floors, as in engine_run, so only the
    // measured side changes.
    on_pool(friend_pool.io, [&]() -> asio::awaitable<void> {
      (void)co_await make_bare(y, static_cast<std::uint32_t>(5000 + i));
    });
    // Carried between the two pools by this thread; each step waits for the one before it, as
    // offer and answer require.
    stack::RTCSessionDescription offer, answer;
    on_pool(floor_pool.io, [&]() -> asio::awaitable<void> {
      auto o = x.pc->create_offer(std::nullopt);
      (void)co_await x.pc->set_local_description(*o);
      offer = *o;
    });
    on_pool(friend_pool.io, [&]() -> asio::awaitable<void> {
      (void)co_await y.pc->set_remote_description(offer);
      auto a = y.pc->create_answer(std::nullopt);
      (void)co_await y.pc->set_local_description(*a);
      answer = *a;
    });
    on_pool(floor_pool.io,
            [&]() -> asio::awaitable<void> { (void)co_await x.pc->set_remote_description(answer); });
  }
  const auto until = std::chrono::steady_clock::now() + 15s;
  // Both ends are asked, since they reach the connected state at different moments.
  auto all_connected = [&] {
    for (std::size_t i = 0; i < friends; ++i)
      if (!ours[i]->handler->connected || !theirs[i]->handler->connected) return false;
    return true;
  };
  // Both descriptions are already set at this point, so candidates can be passed on directly and
  // need no holding back as in engine_run.
  while (!all_connected() && std::chrono::steady_clock::now() < until) {
    for (std::size_t i = 0; i < friends; ++i) {
      Bare& x = *ours[i];
      Bare& y = *theirs[i];
      auto to_y = x.handler->take_candidates();
      auto to_x = y.handler->take_candidates();
      on_pool(friend_pool.io, [&]() -> asio::awaitable<void> {
        for (auto& c : to_y) (void)co_await y.pc->add_ice_candidate(c);
      });
      on_pool(floor_pool.io, [&]() -> asio::awaitable<void> {
        for (auto& c : to_x) (void)co_await x.pc->add_ice_candidate(c);
      });
    }
    std::this_thread::sleep_for(2ms);
  }
  std::vector<Bare*> x_list, y_list;
  for (auto& p : ours) x_list.push_back(p.get());
  for (auto& p : theirs) y_list.push_back(p.get());
  std::atomic<bool> stop{false};
  // Each side sends from its own pool, so the floor's threads pay for one direction of sending and
  // the other of receiving, as the engine does.
  auto sending_x = start_sending(floor_pool.io, x_list, stop);
  auto sending_y = start_sending(friend_pool.io, y_list, stop);
  const auto warm = std::chrono::steady_clock::now() + 2s;
  while (std::chrono::steady_clock::now() < warm) {
    for (auto& p : ours) start_drain(*p, floor_pool.io);
    for (auto& p : theirs) start_drain(*p, friend_pool.io);
    std::this_thread::sleep_for(10ms);
  }
  // Only the floor's pool is counted, and this thread just sleeps, as there are no sound devices
  // to pump.
  const auto cpu0 = thread_use("bench-floor");
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const auto cpu1 = thread_use("bench-floor");
  fig.cpu_ms_per_s = cpu_delta_ms(cpu0, cpu1) / seconds;
  fig.switches_per_s = switches_delta(cpu0, cpu1) / seconds;
  fig.threads = use_by_name(cpu0, cpu1, seconds);
  fig.rss_kb_per_friend = static_cast<double>(rss_kb() - rss0) / static_cast<double>(friends);
  fig.min_received = ~std::uint64_t{0};
  // The minimum runs over both ends, so one silent direction on one connection is enough to fail
  // the run.
  for (auto& p : ours) fig.min_received = std::min(fig.min_received, p->received.load());
  for (auto& p : theirs) fig.min_received = std::min(fig.min_received, p->received.load());
  fig.ok = all_connected() && fig.min_received > 0;
  stop = true;
  (void)sending_x.wait_for(5s);
  (void)sending_y.wait_for(5s);
  // Each connection is closed on the pool it was built on, while both pools are still running.
  on_pool(floor_pool.io, [&]() -> asio::awaitable<void> {
    for (auto& p : ours) co_await p->pc->close();
  });
  on_pool(friend_pool.io, [&]() -> asio::awaitable<void> {
    for (auto& p : theirs) co_await p->pc->close();
  });
  return fig;
}

}  // namespace

int main() {
  ::setenv("ZELKO_NO_IPV6", "1", 1);
  const double seconds =
      std::getenv("ZELKO_BENCH_SECONDS") ? std::atof(std::getenv("ZELKO_BENCH_SECONDS")) : 5.0;
  // The scripted devices must be installed as the backend before an engine starts, with a default
  // for each direction: stereo output and a mono microphone, both 48 kHz float.
  g_devices = std::make_shared<audio::device::ScriptedBackend>();
  using audio::device::Direction;
  g_devices->add(Direction::Render, "spk", "Speakers", {48000, 2, audio::device::SampleFormat::F32});
  g_devices->set_default(Direction::Render, "spk");
  g_devices->add(Direction::Capture, "mic", "Microphone", {48000, 1, audio::device::SampleFormat::F32});
  g_devices->set_default(Direction::Capture, "mic");
  audio::device::install_backend(g_devices);
  // Becomes 1 when a call fails; the remaining calls are still measured.
  int status = 0;
  std::map<std::size_t, std::pair<Figures, Figures>> by_friends;
  // ZELKO_BENCH_FRIENDS picks one of the two calls (for a profile of it alone).
  std::vector<std::size_t> calls{1, 8};
  if (const char* only = std::getenv("ZELKO_BENCH_FRIENDS"))
    calls = {static_cast<std::size_t>(std::atoi(only))};
  // Each call is measured in rounds, engine and floor in turn, and the least of each is kept:
  // the machine's other load only ever adds.
  const int rounds =
      std::getenv("ZELKO_BENCH_ROUNDS") ? std::max(1, std::atoi(std::getenv("ZELKO_BENCH_ROUNDS"))) : 3;
  for (std::size_t friends : calls) {
    std::optional<Figures> engine, floor, like;
    bool carried = true;
    // A failed round ends the rounds for this call, and its figures are then not printed at all.
    for (int round = 0; round < rounds && carried; ++round) {
      const Figures e = engine_run(friends, seconds);
      const Figures f = floor_run(friends, seconds, Build::Plain);
      const Figures l = floor_run(friends, seconds, Build::AsTheEngine);
      carried = e.ok && f.ok && l.ok;
      // The whole record of the cheapest round is kept, so its memory, switches and thread list
      // belong to the same round as its CPU figure.
      if (!engine || e.cpu_ms_per_s < engine->cpu_ms_per_s) engine = e;
      if (!floor || f.cpu_ms_per_s < floor->cpu_ms_per_s) floor = f;
      if (!like || l.cpu_ms_per_s < like->cpu_ms_per_s) like = l;
    }
    if (!carried) {
      std::printf("friends=%zu: a call did not carry audio both ways\n", friends);
      status = 1;
      continue;
    }
    by_friends[friends] = {*engine, *floor};
    std::printf(
        "friends=%zu  engine cpu_ms_per_call_second=%.2f (%.2f per friend) rss_kb_per_friend=%.0f   "
        "floor cpu_ms_per_call_second=%.2f (%.2f per friend) rss_kb_per_friend=%.0f   engine/floor=%.2f\n",
        friends, engine->cpu_ms_per_s, engine->cpu_ms_per_s / static_cast<double>(friends),
        engine->rss_kb_per_friend, floor->cpu_ms_per_s, floor->cpu_ms_per_s / static_cast<double>(friends),
        floor->rss_kb_per_friend, floor->cpu_ms_per_s > 0 ? engine->cpu_ms_per_s / floor->cpu_ms_per_s : 0.0);
    std::printf(
        "  floor with the engine's connection settings: cpu_ms_per_call_second=%.2f   engine/that "
        "floor=%.2f\n",
        like->cpu_ms_per_s, like->cpu_ms_per_s > 0 ? engine->cpu_ms_per_s / like->cpu_ms_per_s : 0.0);
    std::printf("  context switches per second: engine %.0f, floor %.0f, floor as the engine %.0f\n",
                engine->switches_per_s, floor->switches_per_s, like->switches_per_s);
    std::printf("  by thread (cpu ms/s / switches/s): engine %s | floor %s | floor as the engine %s\n",
                engine->threads.c_str(), floor->threads.c_str(), like->threads.c_str());
    // Shows the result of this call before the next, which can take a long time, even when the
    // output goes to a pipe.
    std::fflush(stdout);
  }
  // Two entries mean that both default calls succeeded, so the keys 1 and 8 exist. With a chosen
  // friend count or a failed call there is nothing to compare.
  if (by_friends.size() == 2) {
    const double one = by_friends[1].first.cpu_ms_per_s, eight = by_friends[8].first.cpu_ms_per_s;
    std::printf("engine growth 1 -> 8 friends: x%.2f (linear would be x8)\n", one > 0 ? eight / one : 0.0);
  }
  std::printf("goal: engine at most 1.30 x the floor, cost linear in friends\n");
  audio::device::install_backend(nullptr);
  return status;
}
