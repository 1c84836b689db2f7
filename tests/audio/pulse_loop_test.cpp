// The sound server connection's own loop, driven through libpulse's main-loop
// interface as libpulse drives it: a wake-up costs one poll and the callback's
// own work (deferred work runs in the same pass, no write or read of the
// loop's own), another thread's change wakes it once, timers keep their time,
// events freed inside callbacks are destroyed once and after them, and
// stopping ends the thread.
#include "audio/pulse_loop.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "thread_counts.hpp"

namespace zelko::audio::device::pulse {
namespace {

using namespace std::chrono_literals;

constexpr const char* kThread = "zelko-loop-test";

timeval wall_in(std::chrono::microseconds from_now) {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  const std::int64_t us = tv.tv_usec + from_now.count();
  tv.tv_sec += static_cast<time_t>(us / 1'000'000);
  tv.tv_usec = static_cast<suseconds_t>(us % 1'000'000);
  return tv;
}

// What the callbacks below count, touched with the loop locked.
struct Seen {
  int reads = 0;
  int deferred = 0;
  pa_defer_event* defer = nullptr;
};

// A started loop and what its callbacks saw; the test's checks take the loop's lock.
class Loop : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(loop_.start()); }

  // Waits, with the loop locked, until the condition holds (or a bound passes).
  template <class F>
  bool wait_until(F&& condition) {
    const auto until = std::chrono::steady_clock::now() + 5s;
    loop_.lock();
    bool met = condition();
    while (!met && std::chrono::steady_clock::now() < until) {
      loop_.unlock();
      std::this_thread::sleep_for(1ms);
      loop_.lock();
      met = condition();
    }
    loop_.unlock();
    return met;
  }

  // Deferred work that counts its runs and switches itself off (enabled, as made).
  pa_defer_event* counting_defer(Seen& seen) {
    return api_->defer_new(
        api_,
        [](pa_mainloop_api* a, pa_defer_event* e, void* s) {
          a->defer_enable(e, 0);
          ++static_cast<Seen*>(s)->deferred;
        },
        &seen);
  }

  OwnLoop loop_{kThread, false};
  pa_mainloop_api* api_ = loop_.api();
};

TEST_F(Loop, AWakeUpRunsTheCallbackAndTheWorkItDefersInOnePollWithNoSystemCallOfItsOwn) {
  const int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  ASSERT_GE(fd, 0);
  Seen seen;
  loop_.lock();
  // As libpulse's stream writes: the socket's callback queues work for later in the pass.
  seen.defer = counting_defer(seen);
  api_->defer_enable(seen.defer, 0);
  pa_io_event* io = api_->io_new(
      api_, fd, PA_IO_EVENT_INPUT,
      [](pa_mainloop_api* a, pa_io_event*, int fd, pa_io_event_flags_t, void* s) {
        auto* seen = static_cast<Seen*>(s);
        eventfd_t n = 0;
        if (eventfd_read(fd, &n) == 0) ++seen->reads;
        a->defer_enable(seen->defer, 1);
      },
      &seen);
  loop_.unlock();
  // One round first, so the loop sleeps on the set it has now.
  ASSERT_EQ(eventfd_write(fd, 1), 0);
  ASSERT_TRUE(wait_until([&] { return seen.deferred == 1; }));
  const std::uint64_t polls = loop_.polls();
  const test::ThreadCounts before = test::thread_counts(kThread);
  ASSERT_TRUE(before.found);
  constexpr int kWakes = 50;
  for (int i = 2; i <= kWakes + 1; ++i) {
    ASSERT_EQ(eventfd_write(fd, 1), 0);
    ASSERT_TRUE(wait_until([&] { return seen.deferred == i; }));
  }
  const test::ThreadCounts after = test::thread_counts(kThread);
  EXPECT_EQ(loop_.polls() - polls, static_cast<std::uint64_t>(kWakes));
  // The callback's own read, nothing more: no wake-up of its own written or drained.
  EXPECT_EQ(after.reads - before.reads, static_cast<std::uint64_t>(kWakes));
  EXPECT_EQ(after.writes - before.writes, 0u);
  loop_.lock();
  EXPECT_EQ(seen.reads, kWakes + 1);
  api_->io_free(io);
  api_->defer_free(seen.defer);
  loop_.unlock();
  ::close(fd);
}

TEST_F(Loop, AnotherThreadsChangeWakesTheSleepingLoopOnceAndItsWakeUpIsReadOnce) {
  Seen seen;
  loop_.lock();
  seen.defer = counting_defer(seen);
  loop_.unlock();
  ASSERT_TRUE(wait_until([&] { return seen.deferred == 1; }));
  constexpr int kChanges = 20;
  for (int i = 2; i <= kChanges + 1; ++i) {
    const std::uint64_t polls = loop_.polls();
    const test::ThreadCounts before = test::thread_counts(kThread);
    ASSERT_TRUE(before.found);
    loop_.lock();
    // Twice under one lock: the sleeping loop is woken once.
    api_->defer_enable(seen.defer, 1);
    api_->defer_enable(seen.defer, 1);
    loop_.unlock();
    ASSERT_TRUE(wait_until([&] { return seen.deferred == i; }));
    EXPECT_EQ(loop_.polls() - polls, 1u);
    const test::ThreadCounts after = test::thread_counts(kThread);
    EXPECT_EQ(after.reads - before.reads, 1u);
    EXPECT_EQ(after.writes - before.writes, 0u);
  }
  loop_.lock();
  api_->defer_free(seen.defer);
  loop_.unlock();
}

// The times libpulse asks for are wall-clock times; each timer fires once, in
// order, never early, with the time it was given.
TEST_F(Loop, TimersFireOnceInOrderAndNeverEarly) {
  struct Fired {
    std::vector<int> order;
    std::vector<std::chrono::steady_clock::duration> at;
    std::vector<timeval> given;
    std::chrono::steady_clock::time_point start;
  };
  struct Timer {
    Fired* fired;
    int id;
  };
  Fired fired;
  std::vector<Timer> timers{{&fired, 30}, {&fired, 10}, {&fired, 40}, {&fired, 15}, {&fired, 20}};
  const auto fire = [](pa_mainloop_api*, pa_time_event*, const timeval* tv, void* t) {
    auto* timer = static_cast<Timer*>(t);
    timer->fired->order.push_back(timer->id);
    timer->fired->at.push_back(std::chrono::steady_clock::now() - timer->fired->start);
    timer->fired->given.push_back(*tv);
  };
  loop_.lock();
  fired.start = std::chrono::steady_clock::now();
  std::vector<timeval> asked;
  std::vector<pa_time_event*> events;
  for (Timer& t : timers) {
    asked.push_back(wall_in(std::chrono::milliseconds(t.id == 40 ? 5 : t.id)));
    events.push_back(api_->time_new(api_, &asked.back(), fire, &t));
  }
  // Moved later, freed before its time, and switched off with no time.
  asked[2] = wall_in(40ms);
  api_->time_restart(events[2], &asked[2]);
  api_->time_free(events[3]);
  api_->time_restart(events[4], nullptr);
  loop_.unlock();
  ASSERT_TRUE(wait_until([&] { return fired.order.size() == 3; }));
  std::this_thread::sleep_for(60ms);
  loop_.lock();
  EXPECT_EQ(fired.order, (std::vector<int>{10, 30, 40}));
  const std::vector<std::chrono::milliseconds> due{10ms, 30ms, 40ms};
  const std::vector<int> index{1, 0, 2};
  for (std::size_t i = 0; i < fired.at.size() && i < due.size(); ++i) {
    // A millisecond for the two clocks read apart.
    EXPECT_GE(fired.at[i], due[i] - 1ms) << "timer " << fired.order[i];
    EXPECT_EQ(fired.given[i].tv_sec, asked[index[i]].tv_sec);
    EXPECT_EQ(fired.given[i].tv_usec, asked[index[i]].tv_usec);
  }
  for (std::size_t i : {0u, 1u, 2u, 4u}) api_->time_free(events[i]);
  loop_.unlock();
}

// libpulse frees events inside their own callbacks (a connection that dies in
// its socket's callback): each is destroyed once, after the callback returns,
// and a freed event is never called again.
TEST_F(Loop, EventsFreedInsideCallbacksAreDestroyedOnceAfterThem) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
  struct State {
    pa_defer_event* other = nullptr;
    int calls = 0;
    int other_calls = 0;
    std::vector<std::string> order;
  };
  State state;
  loop_.lock();
  state.other = api_->defer_new(
      api_, [](pa_mainloop_api*, pa_defer_event*, void* s) { ++static_cast<State*>(s)->other_calls; },
      &state);
  api_->defer_enable(state.other, 0);
  api_->defer_set_destroy(state.other, [](pa_mainloop_api*, pa_defer_event*, void* s) {
    static_cast<State*>(s)->order.push_back("other destroyed");
  });
  // Nothing asked: a hang-up still reaches it, as with libpulse's own loop.
  pa_io_event* io = api_->io_new(
      api_, fds[0], PA_IO_EVENT_NULL,
      [](pa_mainloop_api* a, pa_io_event* e, int, pa_io_event_flags_t events, void* s) {
        auto* state = static_cast<State*>(s);
        ++state->calls;
        if (events & PA_IO_EVENT_HANGUP) state->order.push_back("hang-up");
        a->defer_enable(state->other, 1);
        a->defer_free(state->other);
        a->io_free(e);
        state->order.push_back("callback returns");
      },
      &state);
  api_->io_set_destroy(io, [](pa_mainloop_api*, pa_io_event*, void* s) {
    static_cast<State*>(s)->order.push_back("io destroyed");
  });
  loop_.unlock();
  ::close(fds[1]);
  ASSERT_TRUE(wait_until([&] { return state.order.size() >= 4; }));
  std::this_thread::sleep_for(20ms);
  loop_.lock();
  EXPECT_EQ(state.calls, 1);
  EXPECT_EQ(state.other_calls, 0);
  EXPECT_EQ(state.order,
            (std::vector<std::string>{"hang-up", "callback returns", "io destroyed", "other destroyed"}));
  loop_.unlock();
  ::close(fds[0]);
}

TEST(LoopLife, StoppingEndsTheThreadAndTheEventsLeftAreDestroyedWithTheLoop) {
  int destroyed = 0;
  {
    OwnLoop loop(kThread, false);
    ASSERT_TRUE(loop.start());
    pa_mainloop_api* api = loop.api();
    loop.lock();
    pa_defer_event* d = api->defer_new(
        api, [](pa_mainloop_api* a, pa_defer_event* e, void*) { a->defer_enable(e, 0); }, &destroyed);
    api->defer_set_destroy(d, [](pa_mainloop_api*, pa_defer_event*, void* n) { ++*static_cast<int*>(n); });
    const timeval later = wall_in(10min);
    pa_time_event* t = api->time_new(
        api, &later, [](pa_mainloop_api*, pa_time_event*, const timeval*, void*) {}, &destroyed);
    api->time_set_destroy(t, [](pa_mainloop_api*, pa_time_event*, void* n) { ++*static_cast<int*>(n); });
    loop.unlock();
    EXPECT_TRUE(test::thread_counts(kThread).found);
    loop.stop();
    EXPECT_TRUE(test::thread_gone(kThread));
    loop.stop();
    // libpulse frees what it holds after the thread is gone; the loop takes it as before.
    loop.lock();
    api->time_free(t);
    loop.unlock();
    EXPECT_EQ(destroyed, 0);
  }
  EXPECT_EQ(destroyed, 2);
}

}  // namespace
}  // namespace zelko::audio::device::pulse
