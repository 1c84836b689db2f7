/*
 * Exercises a bounded ring that takes RTP packets from writers, and the token that decides who may
 * empty it. The Driver holds the token at first; park() gives it up if the ring is empty, and a
 * push that finds it free runs the attached InlineSend on the pushing thread. unpark() and close()
 * take it back and must wait for a pusher still sending. The first tests step through this on one
 * thread, the later ones race real threads and compare what left the ring with what push()
 * reported as queued.
 */
#include "webrtc/media_stream/rtp_outbox.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

namespace zelko::webrtc::testing {
namespace {

using media_stream::RtpOutbox;

// The three payload bytes matter: tests read the size afterwards to see whether a refused packet
// was left intact.
wire::RtpPacket packet(std::uint16_t seq) {
  wire::RtpPacket p;
  p.header.sequence_number = seq;
  p.payload = wire::SharedBytes(std::vector<std::uint8_t>{1, 2, 3});
  return p;
}

RtpOutbox::Push push(RtpOutbox& box, std::uint16_t seq, std::uint64_t sender = 0) {
  auto p = packet(seq);
  return box.push(stack::RTCRtpSenderId{sender}, p);
}

// Takes the doorbell's permit, as the Driver's wait does.
void take_ring(Doorbell& bell) {
  boost::asio::io_context io;
  boost::asio::co_spawn(io, bell.wait(), boost::asio::detached);
  io.run();
}

TEST(RtpOutbox, AFullRingDropsAndCountsAndKeepsTheOrderAcrossTheWrap) {
  RtpOutbox box(4);
  for (std::uint16_t s = 0; s < 4; ++s) ASSERT_EQ(push(box, s), RtpOutbox::Push::Queued);
  auto refused = packet(4);
  EXPECT_EQ(box.push(stack::RTCRtpSenderId{0}, refused), RtpOutbox::Push::Full);
  EXPECT_EQ(refused.payload.size(), 3u) << "a refused packet stays with the writer";
  EXPECT_EQ(push(box, 5), RtpOutbox::Push::Full);
  // Packets 4 and 5 were refused. Reading the count also resets it, hence the zero on the next
  // line.
  EXPECT_EQ(box.take_dropped(), 2u);
  EXPECT_EQ(box.take_dropped(), 0u);

  std::vector<std::uint16_t> seen;
  // Two pops make room for exactly two packets, so 6 and 7 queue behind 2 and 3.
  for (int i = 0; i < 2; ++i) seen.push_back(box.pop()->packet.header.sequence_number);
  for (std::uint16_t s = 6; s < 8; ++s) ASSERT_EQ(push(box, s), RtpOutbox::Push::Queued);
  while (auto q = box.pop()) seen.push_back(q->packet.header.sequence_number);
  EXPECT_EQ(seen, (std::vector<std::uint16_t>{0, 1, 2, 3, 6, 7}));
  EXPECT_FALSE(box.ready());
}

// The send step as a test sees it: every packet it takes, and whether it calls the Driver.
struct RecordingSend final : RtpOutbox::InlineSend {
  RtpOutbox* box = nullptr;
  std::vector<std::uint16_t> sent;
  bool call = false;
  // Returning true means work is left for the Driver: push() then sets called() and rings the
  // bell.
  bool send_queued() override {
    while (auto q = box->pop()) sent.push_back(q->packet.header.sequence_number);
    return call;
  }
};

TEST(RtpOutbox, APacketFindingTheDriverAtWorkWaitsAndOneFindingItParkedIsSentAtOnce) {
  RtpOutbox box(8);
  auto bell = std::make_shared<Doorbell>();
  RecordingSend send;
  send.box = &box;
  box.attach(bell, &send);

  ASSERT_EQ(push(box, 0), RtpOutbox::Push::Queued);
  EXPECT_TRUE(send.sent.empty()) << "the token is the Driver's from the start";
  EXPECT_FALSE(bell->pending()) << "a Driver at work is not rung";
  EXPECT_FALSE(box.park()) << "a packet of this pass keeps the Driver at work";
  EXPECT_EQ(box.pop()->packet.header.sequence_number, 0u);

  ASSERT_TRUE(box.park());
  // The push runs send_queued before it returns, so sent can be checked without waiting.
  ASSERT_EQ(push(box, 1), RtpOutbox::Push::Queued);
  ASSERT_EQ(push(box, 2), RtpOutbox::Push::Queued);
  EXPECT_EQ(send.sent, (std::vector<std::uint16_t>{1, 2})) << "sent by the pusher, in order";
  EXPECT_FALSE(bell->pending()) << "nothing left for the Driver: nobody is woken";
  EXPECT_FALSE(box.called());

  send.call = true;
  ASSERT_EQ(push(box, 3), RtpOutbox::Push::Queued);
  EXPECT_TRUE(box.called());
  EXPECT_TRUE(bell->pending()) << "what the pusher left rings the Driver";
  // Same order as a Driver waking up: first consume the ring, then take the token back with
  // unpark().
  take_ring(*bell);
  box.unpark();
  EXPECT_FALSE(box.called()) << "the pass that follows answers the call";
  EXPECT_EQ(box.wakes(), 1u);
  send.call = false;
  ASSERT_EQ(push(box, 4), RtpOutbox::Push::Queued);
  // Still the packets 1, 2 and 3; number 4 stays in the ring because the token is no longer free.
  EXPECT_EQ(send.sent.size(), 3u) << "back at work: the next pass takes it";
  EXPECT_EQ(box.pop()->packet.header.sequence_number, 4u);
}

// A send step held inside until the test lets it go, so that the Driver's
// wake-up or end comes while a pusher holds the token.
struct HeldSend final : RtpOutbox::InlineSend {
  RtpOutbox* box = nullptr;
  std::atomic<bool> inside{false};
  std::atomic<bool> release{false};
  std::atomic<bool> other_done{false};  // the Driver's call returned
  // Plain members, unlike the atomics above: the test reads them only after joining both threads.
  bool overlapped = false;
  std::size_t taken = 0;
  bool send_queued() override {
    inside = true;
    while (!release.load()) std::this_thread::yield();
    // The other side has had time to try; it must still be waiting.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(5);
    // If unpark() or close() returns during these 5 ms, other_done shows it. A slow machine may
    // hide an overlap, but cannot produce a false one.
    while (std::chrono::steady_clock::now() < until) {
      if (other_done.load()) overlapped = true;
    }
    while (box->pop()) ++taken;
    return false;
  }
};

TEST(RtpOutbox, TheDriverWakingOrEndingWhileAPusherSendsWaitsForIt) {
  for (const bool ending : {false, true}) {
    RtpOutbox box(8);
    HeldSend send;
    send.box = &box;
    box.attach(std::make_shared<Doorbell>(), &send);
    // Without a successful park the push would only queue its packet, and the wait for inside
    // below would never end.
    ASSERT_TRUE(box.park());
    std::thread pusher([&] { (void)push(box, 0); });
    while (!send.inside.load()) std::this_thread::yield();
    std::atomic<bool> started{false};
    std::thread driver([&] {
      // Set just before the call, so the pusher is released only once the driver thread is about
      // to ask for the token.
      started = true;
      if (ending) {
        box.close();
      } else {
        box.unpark();
      }
      send.other_done = true;
    });
    while (!started.load()) std::this_thread::yield();
    send.release = true;
    pusher.join();
    driver.join();
    EXPECT_FALSE(send.overlapped) << (ending ? "close" : "unpark") << " returned while the pusher sent";
    // Holds for close() too: it has to wait, so the pusher takes the packet before anything is
    // discarded.
    EXPECT_EQ(send.taken, 1u);
    if (ending) {
      EXPECT_EQ(push(box, 1), RtpOutbox::Push::Closed) << "every later push is refused";
      EXPECT_EQ(send.taken, 1u);
    }
  }
}

// Pushers on several threads and a Driver that parks and wakes in a loop: the
// token's holders never overlap, every packet leaves once and each writer's
// packets in their order, and none is left in the ring while the Driver sleeps.
TEST(RtpOutbox, ManyPushersAndAParkingDriverNeverOverlapAndLoseNothing) {
  constexpr std::uint64_t kWriters = 4;
  constexpr std::uint16_t kEach = 4000;
  // 64 places for 16000 packets make refusals likely, so results are compared with queued and not
  // with kEach.
  RtpOutbox box(64);
  std::atomic<int> holders{0};
  std::atomic<bool> overlap{false};
  std::vector<std::pair<std::uint64_t, std::uint16_t>> log;  // written by the token's holder only
  auto take_all = [&] {
    // A nonzero old value means someone else is emptying the ring at this moment. The log has no
    // lock and relies on the token alone.
    if (holders.fetch_add(1) != 0) overlap = true;
    while (auto q = box.pop()) log.emplace_back(q->sender.index, q->packet.header.sequence_number);
    holders.fetch_sub(1);
  };
  struct Step final : RtpOutbox::InlineSend {
    std::function<void()> f;
    bool send_queued() override {
      f();
      return false;
    }
  } step;
  step.f = take_all;
  box.attach(std::make_shared<Doorbell>(), &step);

  std::atomic<std::uint64_t> finished{0};
  // Each writer touches only its own element, and the totals are read after the joins.
  std::vector<std::uint64_t> queued(kWriters, 0);
  std::vector<std::thread> writers;
  for (std::uint64_t w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (std::uint16_t s = 0; s < kEach; ++s) {
        if (push(box, s, w) == RtpOutbox::Push::Queued) ++queued[w];
      }
      finished.fetch_add(1);
    });
  }
  // One round of a Driver: empty the ring, retry park() until no packet slipped in, leave the
  // token to the pushers for a moment, take it back.
  while (finished.load() < kWriters) {
    take_all();
    while (!box.park()) take_all();
    std::this_thread::yield();
    box.unpark();
  }
  // Every push has returned by now, so this last pass and park() must leave the ring empty.
  take_all();
  while (!box.park()) take_all();
  for (auto& t : writers) t.join();
  box.unpark();
  EXPECT_FALSE(box.ready()) << "a packet was left in the ring while the Driver slept";
  EXPECT_FALSE(overlap.load());

  std::vector<std::optional<std::uint16_t>> last(kWriters);
  std::vector<std::uint64_t> taken(kWriters, 0);
  bool ordered = true;
  for (const auto& [w, seq] : log) {
    // The optional lets a writer's first packet, number 0, pass; >= also catches a packet that
    // came out twice.
    if (last[w] && *last[w] >= seq) ordered = false;
    last[w] = seq;
    ++taken[w];
  }
  EXPECT_TRUE(ordered);
  EXPECT_EQ(taken, queued) << "every queued packet leaves once";
  std::uint64_t refused = 0;
  // A writer with 3990 packets queued adds 10. The ring is open throughout, so Full is the only
  // refusal that can occur.
  for (auto q : queued) refused += kEach - q;
  EXPECT_EQ(box.take_dropped(), refused);
}

TEST(RtpOutbox, CloseDropsWhatWaitsAndRefusesLaterPackets) {
  RtpOutbox box(8);
  ASSERT_EQ(push(box, 0), RtpOutbox::Push::Queued);
  ASSERT_EQ(push(box, 1), RtpOutbox::Push::Queued);
  box.close();
  EXPECT_FALSE(box.ready());
  auto late = packet(2);
  EXPECT_EQ(box.push(stack::RTCRtpSenderId{0}, late), RtpOutbox::Push::Closed);
  EXPECT_EQ(late.payload.size(), 3u);
  EXPECT_EQ(box.take_dropped(), 0u) << "a closed ring is not a full one";
}

TEST(RtpOutbox, WritersOnSeveralThreadsEachKeepTheirOrder) {
  constexpr std::uint64_t kWriters = 3;
  constexpr std::uint16_t kEach = 5000;
  // Nothing is attached or parked here: the token stays with the main thread, which does all the
  // popping.
  RtpOutbox box(16);
  std::atomic<std::uint64_t> finished{0};
  std::vector<std::thread> writers;
  std::vector<std::uint64_t> queued(kWriters, 0);
  for (std::uint64_t w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (std::uint16_t s = 0; s < kEach; ++s) {
        if (push(box, s, w) == RtpOutbox::Push::Queued) ++queued[w];
      }
      finished.fetch_add(1);
    });
  }
  std::vector<std::optional<std::uint16_t>> last(kWriters);
  std::vector<std::uint64_t> taken(kWriters, 0);
  bool ordered = true;
  for (;;) {
    // Read before draining. If it were read afterwards, a packet pushed between the last pop and
    // the check would be left behind.
    const bool all_done = finished.load() == kWriters;
    while (auto q = box.pop()) {
      auto& prev = last[q->sender.index];
      if (prev && *prev >= q->packet.header.sequence_number) ordered = false;
      prev = q->packet.header.sequence_number;
      ++taken[q->sender.index];
    }
    if (all_done) break;
    std::this_thread::yield();
  }
  for (auto& t : writers) t.join();
  EXPECT_TRUE(ordered);
  EXPECT_EQ(taken, queued) << "every queued packet comes out once";
  std::uint64_t refused = 0;
  for (auto q : queued) refused += kEach - q;
  EXPECT_EQ(box.take_dropped(), refused);
}

}  // namespace
}  // namespace zelko::webrtc::testing
