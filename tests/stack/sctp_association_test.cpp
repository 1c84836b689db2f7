// Two associations wired back to back through their packet seams.
#include "stack/sctp_association.hpp"

#include <gtest/gtest.h>

#include <chrono>

using namespace zelko::stack;
using namespace std::chrono_literals;

namespace {

// Both ends share one made-up clock that moves only in pump, so timers fire without real waiting.
struct AssocPair {
  zelko::wire::Instant now = std::chrono::steady_clock::now();
  std::unique_ptr<SctpAssociation> a, b;

  AssocPair() {
    // Both ends initiate, so their opening packets cross.
    a = std::move(SctpAssociation::connect({}, now).value());
    b = std::move(SctpAssociation::connect({}, now).value());
  }
  void pump(int rounds = 50) {
    for (int i = 0; i < rounds; ++i) {
      bool moved = false;
      while (auto p = a->poll_dtls_data()) moved = true, b->handle_dtls_data(*p, now);
      while (auto p = b->poll_dtls_data()) moved = true, a->handle_dtls_data(*p, now);
      now += 10ms;
      a->handle_timeout(now);
      b->handle_timeout(now);
      // A quiet round does not end the pump before the seventh, i = 6, leaving 70 ms of clock time
      // for timers such as delayed acknowledgements to produce packets.
      if (!moved && i > 5) break;
    }
  }
};

TEST(SctpAssociation, ConnectsAndCarriesMessages) {
  AssocPair p;
  p.pump();
  ASSERT_EQ(p.a->state(), SctpState::Connected);
  ASSERT_EQ(p.b->state(), SctpState::Connected);
  // 100000 bytes in pieces of at most 16384 make six full pieces and a last one of 1696.
  const std::vector<std::uint8_t> msg(100000, 7);
  std::size_t off = 0;
  while (off < msg.size()) {
    const std::size_t piece = std::min<std::size_t>(16384, msg.size() - off);
    SctpSendOptions o;
    // Set just on the piece that reaches the end, so the receiver joins all pieces into one
    // message.
    o.end_of_message = off + piece == msg.size();
    auto n = p.a->send(3, 53, std::span(msg).subspan(off, piece), o);
    ASSERT_TRUE(n.has_value()) << n.error().display();
    off += *n;
    // Three rounds between pieces drain the send buffer before the next piece goes in.
    p.pump(3);
  }
  p.pump();
  bool got = false;
  for (auto& r : p.b->take_reads()) {
    if (auto* m = std::get_if<SctpMessageIn>(&r)) {
      EXPECT_EQ(m->stream, 3);
      EXPECT_EQ(m->ppid, 53u);
      EXPECT_EQ(m->data, msg);
      got = true;
    }
  }
  EXPECT_TRUE(got);
}

}  // namespace
