/*
 * Checks how interceptors are ordered, joined and driven as one chain. A registry keeps members by
 * slot, build turns it into a chain with a terminal element at its end, and packets pushed in
 * through a handle call come out through the matching poll call. Tracer members write each visit
 * into a vector owned by the test, and the order and number of those entries is what the chain
 * tests compare. The last test runs a chain with no registered members to show what the terminal
 * element does alone.
 */
#include "interceptor/chain.hpp"

#include <gtest/gtest.h>

#include <string>

#include "interceptor/defaults.hpp"
#include "interceptor/registry.hpp"
#include "packets.hpp"

namespace zelko::interceptor {
namespace {

using namespace testing;

// Passes everything on and notes each packet's visit in a shared trace; on a
// timeout it makes one RTP packet of its own on both paths.
class Tracer final : public Interceptor {
 public:
  static constexpr std::string_view kTypeName = "zelko::test::Tracer";
  Tracer(std::string name, std::vector<std::string>& trace, std::optional<Instant> wake = {})
      : name_(std::move(name)), trace_(trace), wake_(wake) {}
  Result<void> handle_read(InterceptorPacket p) override {
    trace_.push_back("r:" + name_);
    // The visit is already traced but the packet is not queued, so a failing member still shows in
    // the trace while its packet is gone.
    if (fail_) return fail("broken");
    read_.push_back(std::move(p));
    return {};
  }
  std::optional<InterceptorPacket> poll_read() override { return pop_front(read_); }
  Result<void> handle_write(InterceptorPacket p) override {
    trace_.push_back("w:" + name_);
    write_.push_back(std::move(p));
    return {};
  }
  std::optional<InterceptorPacket> poll_write() override { return pop_front(write_); }
  Result<void> handle_timeout(Instant now) override {
    trace_.push_back("t:" + name_);
    // Goes straight into the queues and not through the handle calls, so a member's own packet
    // leaves no trace entry under that member's name.
    read_.push_back(rtp(99, 1, now));
    write_.push_back(rtp(99, 2, now));
    return {};
  }
  // Stays the same after the timeout has run, so a loop that ticks until nothing is due would not
  // end with this member.
  std::optional<Instant> poll_timeout() override { return wake_; }
  bool fail_ = false;

 private:
  std::string name_;
  // A reference to the test's vector, which must outlive the chain; the tests declare it first for
  // that reason.
  std::vector<std::string>& trace_;
  std::optional<Instant> wake_;
  PacketQueue read_, write_;
};

// Named and custom slots share one number line, with NackResponder at 4000. Equality looks at the
// number alone, but the debug text still tells how the slot was made.
TEST(InterceptorSlot, OrdersByValueAndPrintsItsName) {
  EXPECT_EQ(InterceptorSlot::custom(4000), InterceptorSlot(SlotName::NackResponder));
  EXPECT_LT(InterceptorSlot(SlotName::JitterBuffer), InterceptorSlot::custom(14000));
  EXPECT_LT(InterceptorSlot(SlotName::TwccSender), InterceptorSlot(SlotName::Pacer));
  EXPECT_LT(InterceptorSlot(SlotName::Pacer), InterceptorSlot(SlotName::NackResponder));
  EXPECT_EQ(InterceptorSlot::custom(4000).debug_text(), "Custom(4000)");
  EXPECT_EQ(InterceptorSlot(SlotName::SenderReport).debug_text(), "SenderReport");
}

// Each path inside template arguments is shortened on its own, so the cut cannot simply be made at
// the last colon pair of the whole text.
TEST(InterceptorRegistry, ShortensTypeNames) {
  EXPECT_EQ(short_type_name("quorbel::report::sender::SenderReportInterceptor"), "SenderReportInterceptor");
  EXPECT_EQ(short_type_name("Plain"), "Plain");
  EXPECT_EQ(short_type_name("a::Wrap<b::c::Inner, d::E>"), "Wrap<Inner, E>");
}

TEST(InterceptorRegistry, ReplacesTheHolderOfAnEqualSlot) {
  std::vector<std::string> trace;
  auto r = register_default_interceptors({});
  r = InterceptorRegistry::add(std::move(r), InterceptorSlot::custom(4000),
                               std::make_unique<Tracer>("x", trace));
  // The lookup uses the named slot although the tracer was added as Custom(4000): the two are one
  // key, so the default responder is replaced and the count stays at five.
  EXPECT_EQ(r.names().at(SlotName::NackResponder), "Tracer");
  EXPECT_EQ(r.names().size(), 5u);
  auto chain = InterceptorRegistry::build(std::move(r));
  EXPECT_EQ(chain.size(), 6u);  // five and the terminal element
}

// Members are added in the order tap, jb, nack, which differs from slot order, so the expected
// trace proves that the slot decides and not the order of adding.
TEST(InterceptorChain, RunsReadForwardWriteBackwardAndCustomLast) {
  std::vector<std::string> trace;
  InterceptorRegistry r;
  r = InterceptorRegistry::add(std::move(r), InterceptorSlot::custom(14000),
                               std::make_unique<Tracer>("tap", trace));
  r = InterceptorRegistry::add(std::move(r), SlotName::JitterBuffer, std::make_unique<Tracer>("jb", trace));
  r = InterceptorRegistry::add(std::move(r), SlotName::NackResponder,
                               std::make_unique<Tracer>("nack", trace));
  auto chain = InterceptorRegistry::build(std::move(r));
  ASSERT_TRUE(chain.handle_read(rtp(1, 1, t0())));
  ASSERT_TRUE(chain.handle_write(rtp(1, 2, t0())));
  EXPECT_EQ(trace, (std::vector<std::string>{"r:nack", "r:jb", "r:tap", "w:tap", "w:jb", "w:nack"}));
  EXPECT_EQ(drain_read(chain).size(), 1u);
  EXPECT_EQ(drain_write(chain).size(), 1u);
}

TEST(InterceptorChain, OwnOutputPassesEveryLaterMember) {
  std::vector<std::string> trace;
  InterceptorRegistry r;
  r = InterceptorRegistry::add(std::move(r), SlotName::NackResponder, std::make_unique<Tracer>("a", trace));
  r = InterceptorRegistry::add(std::move(r), SlotName::ReceiverReport,
                               std::make_unique<Tracer>("b", trace, at_ms(5)));
  r = InterceptorRegistry::add(std::move(r), SlotName::SenderReport,
                               std::make_unique<Tracer>("c", trace, at_ms(5)));
  auto chain = InterceptorRegistry::build(std::move(r));
  EXPECT_EQ(chain.poll_timeout(), at_ms(5));
  // Member a has no wake time but gets the call as well; that is why three packets are expected on
  // each path and not two.
  ASSERT_TRUE(chain.handle_timeout(at_ms(5)));
  // Own packets move on to later members while the chain is being polled, so clearing here removes
  // the timeout entries and loses no visit counted below.
  trace.clear();
  auto reads = drain_read(chain);
  auto writes = drain_write(chain);
  // On the read path a's packet meets b and c, b's meets c; on the write path c's
  // packet meets b and a, b's meets a.
  EXPECT_EQ(reads.size(), 3u);
  EXPECT_EQ(writes.size(), 3u);
  EXPECT_EQ(std::count(trace.begin(), trace.end(), "r:c"), 2);
  EXPECT_EQ(std::count(trace.begin(), trace.end(), "r:b"), 1);
  EXPECT_EQ(std::count(trace.begin(), trace.end(), "w:a"), 2);
  // c comes first on the write path, and its own packet starts behind it.
  EXPECT_EQ(std::count(trace.begin(), trace.end(), "w:c"), 0);
}

TEST(InterceptorChain, AMemberErrorLosesThePacketOnly) {
  std::vector<std::string> trace;
  auto broken = std::make_unique<Tracer>("broken", trace);
  // Has to be set before the move below gives the pointer away.
  broken->fail_ = true;
  InterceptorRegistry r;
  r = InterceptorRegistry::add(std::move(r), SlotName::NackResponder, std::move(broken));
  auto chain = InterceptorRegistry::build(std::move(r));
  // The member's failure is not passed to the caller: the chain reports success and the packet
  // just does not come out.
  EXPECT_TRUE(chain.handle_read(rtp(1, 1, t0())));
  EXPECT_FALSE(chain.poll_read());
}

// With no attributes an inbound RTCP packet is swallowed. With kinds 1 and 3 it comes out carrying
// its attributes but an emptied list, and with a kind 2 among them the list is kept.
TEST(TerminalInterceptor, SortsInboundRtcpByItsAttributes) {
  auto chain = InterceptorRegistry::build({});
  const RtcpList list{wire::PictureLossIndication{1, 2}};
  ASSERT_TRUE(chain.handle_read(rtcp(list, t0())));
  EXPECT_FALSE(chain.poll_read());

  ASSERT_TRUE(chain.handle_read(rtcp(list, t0(), {{1, 5, nullptr}, {3, std::nullopt, nullptr}})));
  auto stripped = chain.poll_read();
  ASSERT_TRUE(stripped);
  EXPECT_TRUE(stripped->rtcp()->empty());
  EXPECT_EQ(stripped->attributes.size(), 2u);

  ASSERT_TRUE(chain.handle_read(rtcp(list, t0(), {{1, 5, nullptr}, {2, std::nullopt, nullptr}})));
  auto kept = chain.poll_read();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->rtcp()->size(), 1u);

  ASSERT_TRUE(chain.handle_read(rtp(1, 1, t0())));
  // Outbound RTCP is not sorted this way: the same list without attributes reaches poll_write.
  ASSERT_TRUE(chain.handle_write(rtcp(list, t0())));
  EXPECT_TRUE(chain.poll_read());
  EXPECT_TRUE(chain.poll_write());
  EXPECT_FALSE(chain.poll_timeout());
}

}  // namespace
}  // namespace zelko::interceptor
