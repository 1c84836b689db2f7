// The cross-thread pieces with a producer and a consumer on two threads.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "base/doorbell.hpp"
#include "base/spsc_ring.hpp"
#include "base/wait_node.hpp"

namespace zelko {
namespace {

// Every value arrives once, in order, whether it went in alone or in a slice,
// while the ring is full and empty many times over. Both ends spin (yielding
// only when they cannot go on), so how many values pass in the time depends on
// whether the machine gives them a processor each: the writer stops when the
// reader's time is up, and what it wrote is what must come out, at least 20000
// values (the ring full and empty hundreds of times) on a loaded machine.
constexpr std::uint32_t kRingValues = 400000;

TEST(SpscRingThreads, EveryValueOnceAndInOrder) {
  constexpr std::uint32_t kCount = kRingValues;
  auto [producer, consumer] = make_ring<std::uint32_t>(61);
  std::atomic<bool> give_up{false};  // the reader ran out of time: the writer stops too
  std::uint32_t written = 0;
  std::thread writer([p = std::move(producer), &give_up, &written]() mutable {
    std::uint32_t next = 0;
    std::vector<std::uint32_t> slice;
    while (next < kCount && !give_up.load(std::memory_order_relaxed)) {
      if (next % 3 == 0) {
        if (p.push(next)) {
          ++next;
        } else {
          std::this_thread::yield();  // full: the reader's turn, should it share this processor
        }
        continue;
      }
      slice.clear();
      for (std::uint32_t v = next; v < std::min(kRingValues, next + 17); ++v) slice.push_back(v);
      const auto pushed = static_cast<std::uint32_t>(p.push_slice(slice));
      if (pushed == 0) std::this_thread::yield();
      next += pushed;
    }
    written = next;
  });
  std::uint32_t expected = 0;
  std::uint32_t out_of_order = 0;
  std::vector<std::uint32_t> got(23);
  const auto take_slice = [&] {
    const auto n = consumer.pop_slice(got);
    for (std::size_t i = 0; i < n; ++i) out_of_order += got[i] != expected++;
    return n;
  };
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (expected < kCount && std::chrono::steady_clock::now() < until) {
    std::uint32_t one = 0;
    if (expected % 2 == 0 && consumer.pop(one)) {
      out_of_order += one != expected;
      ++expected;
      continue;
    }
    if (take_slice() == 0) std::this_thread::yield();  // empty: the writer's turn
  }
  give_up = true;
  writer.join();
  while (take_slice() > 0) {
  }
  EXPECT_EQ(expected, written);
  EXPECT_GE(written, 20000u);
  EXPECT_EQ(out_of_order, 0u);
  EXPECT_EQ(consumer.size(), 0u);
}

// Rings from another thread are never lost: the ringer waits for each round's
// answer before it rings again, so a ring lands before, during and after the
// waiter's wait, and one lost ring would leave the waiter asleep for good.
TEST(DoorbellThreads, NoWakeUpIsLost) {
  constexpr int kRounds = 5000;
  boost::asio::io_context io;
  Doorbell bell;
  std::atomic<int> published{0};
  std::atomic<int> seen{0};
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        while (seen.load() < kRounds) {
          co_await bell.wait();
          seen.store(published.load());
        }
      },
      boost::asio::detached);
  // Each round waits for a thread to be woken: thousands of them take a while on
  // a loaded machine, so the waiter runs until the rounds are done.
  std::thread waiter([&] { io.run_for(std::chrono::seconds(300)); });
  int answered = 0;
  for (int round = 1; round <= kRounds; ++round) {
    published.store(round);
    bell.notify();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (seen.load() != round && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    if (seen.load() != round) break;
    answered = round;
  }
  io.stop();
  waiter.join();
  EXPECT_EQ(answered, kRounds);
}

// What a park sees and does as it connects the cancellation slot.
struct ParkProbe {
  std::atomic<bool> connecting{false};
  std::atomic<bool> resumed{false};
};

// A cancel callback whose copy, made as the park connects the slot, holds the
// parking thread until the waiter was resumed (or a short bound passed): a
// park that connects after publishing its handler is caught in the act.
struct SlowCopy {
  explicit SlowCopy(ParkProbe* p) : probe(p) {}
  SlowCopy(SlowCopy&&) = default;
  SlowCopy(const SlowCopy& other) : probe(other.probe) {
    probe->connecting.store(true);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
    while (!probe->resumed.load() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  }
  void operator()() const {}
  ParkProbe* probe;
};

// A wake-up from another thread while the waiter parks: the resumed waiter may
// free its frame (where the cancellation signal lives) at once, so the park
// touches nothing of it once another thread can complete the node, and leaves
// no handler behind in the slot.
TEST(WaitNodeThreads, AWakeUpWhileParkingFindsTheSlotConnectedFirst) {
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  std::thread runner([&io] { io.run(); });
  for (const bool frame_freed : {false, true}) {
    for (int round = 0; round < 4; ++round) {
      SCOPED_TRACE(::testing::Message() << "frame freed " << frame_freed << ", round " << round);
      ParkProbe probe;
      auto node = std::make_shared<detail::WaitNode>();
      // Stands for the waiter's coroutine frame.
      auto frame = std::make_unique<boost::asio::cancellation_signal>();
      boost::asio::cancellation_signal* signal = frame.get();
      std::thread completer([&] {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!probe.connecting.load() && std::chrono::steady_clock::now() < until)
          std::this_thread::yield();
        node->wake();
      });
      auto resume = [&probe,
                     owned = frame_freed ? std::move(frame) : nullptr](boost::system::error_code) mutable {
        owned.reset();
        probe.resumed.store(true);
      };
      detail::WaitNode::async_park(node, SlowCopy(&probe),
                                   boost::asio::bind_executor(io, boost::asio::bind_cancellation_slot(
                                                                      signal->slot(), std::move(resume))));
      completer.join();
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (!probe.resumed.load() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
      EXPECT_TRUE(probe.resumed.load());
      if (!frame_freed) {
        EXPECT_FALSE(signal->slot().has_handler());
      }
    }
  }
  work.reset();
  runner.join();
}

}  // namespace
}  // namespace zelko
