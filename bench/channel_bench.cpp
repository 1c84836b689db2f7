// Channel hand-over cost: try_send/try_recv on one thread, and a coroutine
// producer feeding a select-driven consumer on a two-thread pool.
#include <benchmark/benchmark.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <functional>
#include <future>

#include "base/channel.hpp"
#include "base/select.hpp"

namespace asio = boost::asio;

static void TrySendTryRecv(benchmark::State& state) {
  // Each send is followed at once by a receive, so at most one of the 64 slots is in use and the
  // full-channel path isn't measured.
  auto [tx, rx] = zelko::bounded_channel<int>(64);
  for (auto _ : state) {
    tx.try_send(1);
    benchmark::DoNotOptimize(rx.try_recv());
  }
}
BENCHMARK(TrySendTryRecv);

static void SelectAcrossThreads(benchmark::State& state) {
  constexpr int kMessages = 20000;
  for (auto _ : state) {
    // The pool and channel are made anew in each iteration, so thread start and join are timed
    // too, spread over 20000 messages.
    asio::thread_pool pool(2);
    auto [tx, rx] = zelko::bounded_channel<int>(64);
    asio::co_spawn(
        pool,
        [tx = std::move(tx)]() mutable -> asio::awaitable<void> {
          // The sender lives in this lambda and goes away when the coroutine ends. The consumer
          // relies on the resulting Closed state, its one way out of the loop.
          for (int i = 0; i < kMessages; ++i) co_await tx.send(i);
        },
        asio::detached);
    std::promise<int> done;
    asio::co_spawn(
        asio::make_strand(pool),
        [&, rx = std::move(rx)]() mutable -> asio::awaitable<void> {
          zelko::Select select;
          // The receiver is tied to the select's bell before the first wait, so that an arriving
          // message can wake it.
          rx.set_bell(select.bell());
          const std::array<std::function<bool()>, 1> branches{[&] { return rx.ready(); }};
          int got = 0;
          for (;;) {
            co_await select.ready(branches);
            // Takes one message per wake-up, then goes back through the select, so the select's
            // cost is counted for each message.
            auto [st, v] = rx.try_recv();
            if (st == zelko::RecvState::Closed) break;
            if (v) ++got;
          }
          done.set_value(got);
        },
        asio::detached);
    benchmark::DoNotOptimize(done.get_future().get());
    // The result can arrive before the consumer coroutine has fully finished; joining first keeps
    // the promise it refers to alive until then.
    pool.join();
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
}
// Real time is used because this thread mostly blocks while the pool's threads do the work, which
// its own CPU time would miss.
BENCHMARK(SelectAcrossThreads)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
