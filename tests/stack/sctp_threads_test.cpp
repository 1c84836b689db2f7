// The SCTP library is one per process; associations on several threads at once
// must neither mix their packets nor corrupt its state.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "sctp_test_link.hpp"
#include "stack/data_channel_set.hpp"

using namespace zelko::stack;
using namespace zelko::stack::testing;

namespace {

// One pair driven on the real clock: open, 300 messages each way, close.
bool run_pair_on_this_thread(int tag, std::string& failure) {
  // Packets are carried by hand instead of with Wire, which would advance the one unsynchronised
  // test_clock() and flip the process-wide clock switch from both threads.
  DataChannelSet a, b;
  auto now = std::chrono::steady_clock::now();
  auto id = a.create_channel("t" + std::to_string(tag), {}).value();
  if (!a.start({true, 5000, 262144}, now) || !b.start({false, 5000, 262144}, now)) return false;
  std::optional<DataChannelId> remote;
  std::size_t at_a = 0, at_b = 0, sent = 0;
  const auto deadline = now + std::chrono::seconds(20);
  bool closed = false;
  while (now < deadline) {
    now = std::chrono::steady_clock::now();
    for (auto& p : drain_packets(a)) b.handle_dtls_data(p, now);
    for (auto& p : drain_packets(b)) a.handle_dtls_data(p, now);
    a.handle_timeout(now);
    b.handle_timeout(now);
    while (auto e = b.poll_event()) {
      if (e->kind == DataChannelEventKind::Open) remote = e->channel;
    }
    while (auto m = b.poll_message()) {
      // Size and first byte identify the source: A sends two bytes, B three, both starting with
      // the pair's tag. Anything else did not come from this pair's other side.
      if (m->message.data.size() != 2 || m->message.data[0] != tag) failure = "foreign message at b";
      ++at_b;
    }
    while (auto m = a.poll_message()) {
      if (m->message.data.size() != 3 || m->message.data[0] != tag) failure = "foreign message at a";
      ++at_a;
    }
    while (a.poll_event()) {
    }
    // One message each way per turn, and none before B has seen the Open, since its event supplies
    // the id that B sends on.
    if (remote && sent < 300) {
      const std::uint8_t t = static_cast<std::uint8_t>(tag);
      if (!a.send(id, false, std::vector<std::uint8_t>{t, 1}) ||
          !b.send(*remote, false, std::vector<std::uint8_t>{t, 2, 3})) {
        failure = "send failed";
        return false;
      }
      ++sent;
    }
    if (at_a == 300 && at_b == 300 && !closed) {
      (void)a.close_channel(id);
      closed = true;
    }
    // remote is set by now: closed needs 300 messages at B, and sending starts only once remote is
    // known. A foreign message fails the run even if the counts came out right.
    if (closed && b.channel(*remote)->ready_state == DataChannelState::Closed) return failure.empty();
  }
  failure = "timed out: a got " + std::to_string(at_a) + ", b got " + std::to_string(at_b);
  return false;
}

TEST(SctpThreads, TwoPairsOnTwoThreadsKeepToThemselves) {
  std::string failure1, failure2;
  bool ok1 = false, ok2 = false;
  // Each thread writes only its own flag and string, and the main thread reads them after both
  // joins.
  std::thread t1([&] { ok1 = run_pair_on_this_thread(1, failure1); });
  std::thread t2([&] { ok2 = run_pair_on_this_thread(2, failure2); });
  t1.join();
  t2.join();
  EXPECT_TRUE(ok1) << failure1;
  EXPECT_TRUE(ok2) << failure2;
}

}  // namespace
