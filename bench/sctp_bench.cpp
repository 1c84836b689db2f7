// Messages through a data channel between two in-process SCTP associations,
// 1 KiB and 64 KiB messages; beside it the floor of the same bytes copied
// through the packet seam with no protocol at all.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <vector>

#include "stack/data_channel_set.hpp"

namespace {

using namespace zelko;
using namespace zelko::stack;

constexpr int kBatch = 64;

struct Pair {
  DataChannelSet a, b;
  DataChannelId id = 0;

  Pair() {
    id = *a.create_channel("bench", {});
    const auto now = std::chrono::steady_clock::now();
    (void)a.start({true, 5000, 262144}, now);
    (void)b.start({false, 5000, 262144}, now);
    while (b.state() != SctpTransportState::Connected || !b.poll_event()) pump();
  }
  void pump() {
    const auto now = std::chrono::steady_clock::now();
    while (auto p = a.poll_dtls_data()) b.handle_dtls_data(*p, now);
    while (auto p = b.poll_dtls_data()) a.handle_dtls_data(*p, now);
    a.handle_timeout(now);
    b.handle_timeout(now);
  }
};

void BM_DataChannel(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  Pair p;
  const std::vector<std::uint8_t> message(size, 0x5A);
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      if (!p.a.send(p.id, false, message)) state.SkipWithError("send refused");
    }
    int got = 0;
    while (got < kBatch) {
      p.pump();
      while (auto m = p.b.poll_message()) {
        benchmark::DoNotOptimize(m->message.data.data());
        ++got;
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.SetBytesProcessed(state.iterations() * kBatch * static_cast<std::int64_t>(size));
}
BENCHMARK(BM_DataChannel)->Arg(1024)->Arg(65536);

// The floor: each message cut into packets of SCTP's size, queued, taken out
// and put together again, as the seam would carry them without SCTP.
void BM_SeamCopyFloor(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  constexpr std::size_t kPacket = 1200;
  const std::vector<std::uint8_t> message(size, 0x5A);
  std::deque<std::vector<std::uint8_t>> link;
  std::vector<std::uint8_t> assembled;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      for (std::size_t at = 0; at < size; at += kPacket) {
        const auto n = std::min(kPacket, size - at);
        link.emplace_back(message.begin() + static_cast<std::ptrdiff_t>(at),
                          message.begin() + static_cast<std::ptrdiff_t>(at + n));
      }
      assembled.clear();
      while (!link.empty()) {
        assembled.insert(assembled.end(), link.front().begin(), link.front().end());
        link.pop_front();
      }
      std::vector<std::uint8_t> delivered(assembled);
      benchmark::DoNotOptimize(delivered.data());
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.SetBytesProcessed(state.iterations() * kBatch * static_cast<std::int64_t>(size));
}
BENCHMARK(BM_SeamCopyFloor)->Arg(1024)->Arg(65536);

}  // namespace

BENCHMARK_MAIN();
