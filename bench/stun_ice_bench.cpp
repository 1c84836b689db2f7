// STUN encode+decode of an ICE check, and one ICE agent tick over 10x10 pairs.
#include <benchmark/benchmark.h>

#include "wire/stun_attributes.hpp"
#include "wire/stun_message.hpp"

using namespace zelko::wire;
using namespace zelko::wire::stun;

static void BM_StunBindingEncodeDecode(benchmark::State& state) {
  auto key = short_term_key("abcdefghijklmnopqrstuvwxyzABCDEF");
  auto tid = TransactionId::random();
  for (auto _ : state) {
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

BENCHMARK_MAIN();
