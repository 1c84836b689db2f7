// STUN encode+decode of an ICE check, and one ICE agent tick over 10x10 pairs.
#include <benchmark/benchmark.h>

#include <string>

#include "base/log.hpp"
#include "ice/agent.hpp"
#include "wire/stun_attributes.hpp"
#include "wire/stun_message.hpp"

using namespace zelko::wire;
using namespace zelko::wire::stun;

static void BM_StunBindingEncodeDecode(benchmark::State& state) {
  // The key and the transaction id are made once; the loop times only building, decoding, checking
  // and reading the username.
  auto key = short_term_key("abcdefghijklmnopqrstuvwxyzABCDEF");
  auto tid = TransactionId::random();
  for (auto _ : state) {
    // The order matters: the integrity value covers the attributes before it, and the fingerprint
    // has to be the last attribute.
    auto bytes = MessageBuilder(kBindingRequest, tid)
                     .add_username("remoteufrag12345:localufrag67890")
                     .add_ice_controlling(0x1234567890abcdefull)
                     .add_priority(2130706431)
                     .add_message_integrity(key)
                     .add_fingerprint()
                     .build();
    auto m = Message::decode(*bytes);
    auto ok = m->check_integrity(key);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(get_username(*m));
  }
}
BENCHMARK(BM_StunBindingEncodeDecode);

namespace {

// Builds an agent with side local and side remote host candidates, all UDP and component 1, so
// side 10 gives 10 x 10 = 100 pairs, and starts its checks at now.
std::unique_ptr<zelko::ice::IceAgent> agent_with_pairs(Instant now, int side) {
  using namespace zelko::ice;
  auto a = IceAgent::create(now, {}, nullptr).value();
  auto host = [](std::string ip, int port) {
    CandidateConfig c;
    c.network = "udp";
    c.address = std::move(ip);
    c.port = static_cast<std::uint16_t>(port);
    c.component = 1;
    return Candidate::new_host(std::move(c)).value();
  };
  for (int i = 0; i < side; ++i) a->add_local_candidate(host("10.0.0." + std::to_string(i + 1), 1000));
  for (int i = 0; i < side; ++i) a->add_remote_candidate(host("10.0.1." + std::to_string(i + 1), 2000));
  (void)a->start_checks(now, true, "remoteufrag", "remotepassword0123456789");
  return a;
}

}  // namespace

// One controlling tick while checking: every one of the 100 pairs gets a check.
static void BM_AgentTick10x10(benchmark::State& state) {
  zelko::log::set_filter(*zelko::log::Filter::parse("error"));
  Instant now{std::chrono::seconds(1)};
  auto agent = agent_with_pairs(now, 10);
  int ticks = 0;
  for (auto _ : state) {
    // The ninth tick gets a new agent, built with the timer paused. The count restarts at 1
    // because this same iteration goes on to run the new agent's first tick.
    if (++ticks > 8) {  // past its request limit a pair fails; start again
      state.PauseTiming();
      agent = agent_with_pairs(now, 10);
      ticks = 1;
      state.ResumeTiming();
    }
    // Simulated time moves 200 ms per tick and is not reset with the agent, which is created at
    // the current value.
    now += std::chrono::milliseconds(200);
    (void)agent->handle_timeout(now);
    while (auto d = agent->poll_outgoing()) benchmark::DoNotOptimize(d->payload.data());
  }
}
BENCHMARK(BM_AgentTick10x10);

BENCHMARK_MAIN();
