// Two engines in one process, each on its own "zelko-voice" thread with its runtime,
// their signals carried across by the test as the server would carry them: a call gets
// both links to connected with PeerStats naming a host-to-host route, Close ends one side's link, and
// dropping the handles shuts both engines down.
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/scripted_backend.hpp"
#include "voice/engine/engine_loop.hpp"
#include "voice/rehearsal/socket_knobs.hpp"

namespace zelko::voice::engine {
namespace {

using namespace std::chrono_literals;

struct Routed {
  explicit Routed(UserId id) : self(id) {}
  UserId self;
  std::optional<EngineHandle> handle;
  std::vector<std::pair<UserId, LinkState>> links;
  std::vector<std::string> errors;
  std::vector<PeerStats> stats;

  std::optional<LinkState> state_of(UserId user) const {
    for (auto it = links.rbegin(); it != links.rend(); ++it)
      if (it->first == user) return it->second;
    return std::nullopt;
  }
};

// Moves each engine's signals to the other as the commands the session would give it.
void route(Routed& from, Routed& to) {
  for (;;) {
    auto [state, e] = from.handle->events().try_recv();
    if (state != RecvState::Value) return;
    if (auto* link = std::get_if<event::Link>(&*e)) from.links.emplace_back(link->user, link->state);
    if (auto* err = std::get_if<event::VoiceError>(&*e)) from.errors.push_back(err->message);
    if (auto* st = std::get_if<event::PeerStats>(&*e)) from.stats.push_back(*st);
    if (auto* af = std::get_if<event::AudioFailed>(&*e)) from.errors.push_back(af->message);
    auto* sig = std::get_if<event::Signal>(&*e);
    if (!sig) continue;
    auto& v = sig->msg.value;
    std::optional<EngineCommand> command;
    if (auto* offer = std::get_if<protocol::ClientMsg::RtcOffer>(&v))
      command = command::Answer{from.self, offer->sdp};
    else if (auto* answer = std::get_if<protocol::ClientMsg::RtcAnswer>(&v))
      command = command::RemoteAnswer{from.self, answer->sdp};
    else if (auto* ice = std::get_if<protocol::ClientMsg::RtcIce>(&v))
      command = command::RemoteIce{from.self, ice->candidate};
    if (command) {
      EXPECT_FALSE(to.handle->commands().try_send(std::move(*command)));
    }
  }
}

// The sound devices of the audio test, advanced by the routing loop.
std::shared_ptr<audio::device::ScriptedBackend> g_engine_devices;

// Scripted speakers and microphone as the process's devices, until removed.
void install_engine_devices() {
  using audio::device::Direction;
  g_engine_devices = std::make_shared<audio::device::ScriptedBackend>();
  g_engine_devices->add(Direction::Render, "spk", "Speakers", {48000, 2, audio::device::SampleFormat::F32});
  g_engine_devices->set_default(Direction::Render, "spk");
  g_engine_devices->add(Direction::Capture, "mic", "Microphone",
                        {48000, 1, audio::device::SampleFormat::F32});
  g_engine_devices->set_default(Direction::Capture, "mic");
  audio::device::install_backend(g_engine_devices);
}

void remove_engine_devices() {
  audio::device::install_backend(nullptr);
  g_engine_devices.reset();
}

// An engine for each side on loopback, both playing a tone, and a calling b.
// Both engines share one set of socket knobs, as two calls in one process would.
bool start_tone_call(Routed& a, Routed& b, std::shared_ptr<sockets::SocketKnobs> knobs = nullptr) {
  EngineSetup loopback{{"127.0.0.1:0"}, std::move(knobs)};
  auto ha = start_engine(VoiceConfig{}, loopback);
  auto hb = start_engine(VoiceConfig{}, loopback);
  if (!ha || !hb) return false;
  a.handle.emplace(std::move(*ha));
  b.handle.emplace(std::move(*hb));
  EngineConfig tone;
  tone.source = audio::AudioSource{audio::AudioSource::Tone{440.0f}};
  EXPECT_FALSE(a.handle->commands().try_send(command::Start{tone}));
  EXPECT_FALSE(b.handle->commands().try_send(command::Start{tone}));
  EXPECT_FALSE(a.handle->commands().try_send(command::Call{b.self}));
  return true;
}

template <class F>
bool route_until(Routed& a, Routed& b, F done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  auto pumped = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < end) {
    if (g_engine_devices) {
      const auto now = std::chrono::steady_clock::now();
      g_engine_devices->pump(std::chrono::duration_cast<std::chrono::microseconds>(now - pumped));
      pumped = now;
    }
    route(a, b);
    route(b, a);
    if (done()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return false;
}

TEST(EngineLoopTest, TwoEnginesCallConnectCloseAndShutDown) {
  ::setenv("ZELKO_NO_IPV6", "1", 1);
  Routed a(UserId(100)), b(UserId(200));
  // Host candidates leave out loopback addresses unless the sockets are bound to one.
  EngineSetup loopback{{"127.0.0.1:0"}, nullptr};
  auto ha = start_engine(VoiceConfig{}, loopback);
  auto hb = start_engine(VoiceConfig{}, loopback);
  ASSERT_TRUE(ha && hb);
  a.handle.emplace(std::move(*ha));
  b.handle.emplace(std::move(*hb));

  EXPECT_FALSE(a.handle->commands().try_send(command::Call{b.self}));
  EXPECT_TRUE(route_until(
      a, b,
      [&] {
        return a.state_of(b.self) == LinkState::Connected && b.state_of(a.self) == LinkState::Connected;
      },
      8000ms));
  ASSERT_FALSE(a.links.empty());
  EXPECT_EQ(a.links.front(), std::pair(b.self, LinkState::Signaling));

  // The once-a-second statistics name the route: host to host on loopback.
  auto host_route = [](const Routed& r, UserId user) {
    for (auto& s : r.stats)
      if (s.user == user && s.route && s.route->local_kind == CandidateKind::Host &&
          s.route->remote_kind == CandidateKind::Host)
        return true;
    return false;
  };
  EXPECT_TRUE(route_until(
      a, b, [&] { return host_route(a, b.self) && host_route(b, a.self); }, 8000ms));
  for (auto& s : a.stats) {
    if (s.route) {
      EXPECT_EQ(s.route->text.rfind("127.0.0.1:", 0), 0u) << s.route->text;
    }
  }

  // A closes its link: B's connection sees the far end go.
  EXPECT_FALSE(a.handle->commands().try_send(command::Close{b.self}));
  EXPECT_TRUE(route_until(
      a, b, [&] { return b.state_of(a.self) != LinkState::Connected; }, 8000ms));

  const auto t0 = std::chrono::steady_clock::now();
  a.handle.reset();
  b.handle.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s) << "shutdown closes the links and ends the threads";
  EXPECT_TRUE(a.errors.empty()) << a.errors.front();
  EXPECT_TRUE(b.errors.empty()) << b.errors.front();
}

TEST(EngineLoopTest, TwoEnginesWithScriptedDevicesHearEachOther) {
  ::setenv("ZELKO_NO_IPV6", "1", 1);
  install_engine_devices();
  Routed a(UserId(100)), b(UserId(200));
  ASSERT_TRUE(start_tone_call(a, b));
  auto hears = [](const Routed& r, UserId user) {
    for (auto& s : r.stats)
      if (s.user == user && s.delivered >= 20 && s.route && s.route->local_kind == CandidateKind::Host)
        return true;
    return false;
  };
  EXPECT_TRUE(route_until(
      a, b, [&] { return hears(a, b.self) && hears(b, a.self); }, 8000ms));
  a.handle.reset();
  b.handle.reset();
  remove_engine_devices();
  EXPECT_TRUE(a.errors.empty()) << a.errors.front();
  EXPECT_TRUE(b.errors.empty()) << b.errors.front();
}

// Every peer socket loses a tenth of what it receives: each side hears from its friend's
// reports that we lose 10 %, sends two redundant copies, and the friend recovers lost
// frames from them.
TEST(EngineLoopTest, TenPercentLossSwitchesRedundantAudioOn) {
  ::setenv("ZELKO_NO_IPV6", "1", 1);
  install_engine_devices();
  auto knobs = std::make_shared<sockets::SocketKnobs>();
  knobs->set_random_loss(10.0f);
  Routed a(UserId(100)), b(UserId(200));
  ASSERT_TRUE(start_tone_call(a, b, knobs));
  auto recovers = [](const Routed& r, UserId user) {
    for (auto& s : r.stats)
      if (s.user == user && s.red > 0 && s.lost > 0) return true;
    return false;
  };
  EXPECT_TRUE(route_until(
      a, b, [&] { return recovers(a, b.self) && recovers(b, a.self); }, 15000ms));
  a.handle.reset();
  b.handle.reset();
  remove_engine_devices();
  EXPECT_TRUE(a.errors.empty()) << a.errors.front();
  EXPECT_TRUE(b.errors.empty()) << b.errors.front();
}

// The rehearsal that kills every existing peer socket: both links fall, the caller restarts
// ICE, fresh sockets are bound for it and the links connect again.
TEST(EngineLoopTest, KilledSocketsFallAndAnIceRestartOnFreshSocketsReconnects) {
  ::setenv("ZELKO_NO_IPV6", "1", 1);
  Routed a(UserId(100)), b(UserId(200));
  const auto knobs = std::make_shared<sockets::SocketKnobs>();
  EngineSetup loopback{{"127.0.0.1:0"}, knobs};
  auto ha = start_engine(VoiceConfig{}, loopback);
  auto hb = start_engine(VoiceConfig{}, loopback);
  ASSERT_TRUE(ha && hb);
  a.handle.emplace(std::move(*ha));
  b.handle.emplace(std::move(*hb));
  EXPECT_FALSE(a.handle->commands().try_send(command::Call{b.self}));
  auto both = [&](LinkState s) { return a.state_of(b.self) == s && b.state_of(a.self) == s; };
  ASSERT_TRUE(route_until(
      a, b, [&] { return both(LinkState::Connected); }, 8000ms));
  const std::size_t before = a.links.size();
  knobs->kill_existing_sockets();
  // The fall and the reconnection may both come between two looks: the history shows it.
  auto fell = [&] {
    return std::find(a.links.begin() + static_cast<std::ptrdiff_t>(before), a.links.end(),
                     std::pair(b.self, LinkState::Disconnected)) != a.links.end();
  };
  EXPECT_TRUE(route_until(a, b, fell, 8000ms));
  EXPECT_TRUE(route_until(
      a, b, [&] { return both(LinkState::Connected); }, 10000ms));
  a.handle.reset();
  b.handle.reset();
  EXPECT_TRUE(a.errors.empty()) << a.errors.front();
  EXPECT_TRUE(b.errors.empty()) << b.errors.front();
}

// Voluntary context switches of each of this process's threads named `name`, by thread id.
std::map<std::string, long> engine_thread_wakes(const std::string& name) {
  std::map<std::string, long> out;
  DIR* dir = ::opendir("/proc/self/task");
  if (!dir) return out;
  while (auto* e = ::readdir(dir)) {
    const std::string tid = e->d_name;
    if (tid == "." || tid == "..") continue;
    std::ifstream comm("/proc/self/task/" + tid + "/comm");
    std::string comm_name;
    std::getline(comm, comm_name);
    if (comm_name != name) continue;
    std::ifstream status("/proc/self/task/" + tid + "/status");
    std::string key;
    while (status >> key)
      if (key == "voluntary_ctxt_switches:") status >> out[tid];
  }
  ::closedir(dir);
  return out;
}

// The run loop lives on "zelko-voice" itself: its 50 ms tick wakes that thread about forty
// times in two seconds, while the two runtime workers are there for the connections.
TEST(EngineLoopTest, TheRunLoopRunsOnTheEngineThreadBesideTwoRuntimeWorkers) {
  auto h = start_engine(VoiceConfig{});
  ASSERT_TRUE(h);
  // Once the engine has named its thread and started the workers. A thread started from
  // another carries that one's name until it names itself, so the names are read in one
  // look that finds both, not in two.
  std::map<std::string, long> before;
  bool started = false;
  for (const auto until = std::chrono::steady_clock::now() + 10s;
       !started && std::chrono::steady_clock::now() < until;) {
    before = engine_thread_wakes("zelko-voice");
    started = before.size() == 1 && engine_thread_wakes("zelko-voice-rt").size() == kRuntimeWorkers;
    if (!started) std::this_thread::sleep_for(2ms);
  }
  ASSERT_TRUE(started) << "no engine thread beside " << kRuntimeWorkers << " runtime workers within 10 s";
  const auto engine_thread = before.begin()->first;
  std::this_thread::sleep_for(2s);  // forty 50 ms ticks; a loaded machine may merge a few
  const auto after = engine_thread_wakes("zelko-voice");
  ASSERT_TRUE(after.contains(engine_thread));
  EXPECT_GE(after.at(engine_thread) - before.at(engine_thread), 5);
}

TEST(EngineLoopTest, ForceRelayWithoutTurnIsRefusedBeforeAnythingStarts) {
  VoiceConfig config;
  config.force_relay = true;
  auto h = start_engine(config);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().display(), "force_relay needs a TURN server");
}

}  // namespace
}  // namespace zelko::voice::engine
