// A peer that breaks the rules: too many channels, DCEP bytes that do not
// parse, opens where they do not belong. Each fault costs at most the channel
// it touches; the association goes on.
#include <gtest/gtest.h>

#include <algorithm>

#include "sctp_test_link.hpp"
#include "stack/data_channel_set.hpp"
#include "stack/dcep_message.hpp"
#include "stack/sctp_association.hpp"

using namespace zelko::stack;
using namespace zelko::stack::testing;

namespace {

std::size_t count_kind(const std::vector<DataChannelEvent>& events, DataChannelEventKind kind) {
  return static_cast<std::size_t>(std::count_if(
      events.begin(), events.end(), [kind](const DataChannelEvent& e) { return e.kind == kind; }));
}

// B holds at most 64 channels opened by the peer. A creates 100: each reports Open at A, then the
// 36 that B refuses report Close, so 100 less 36 leaves the 64 that B announced. An Open event at
// the creating side is therefore no proof that the peer took the channel.
TEST(SctpHostile, PeerOpeningHundredChannelsGetsSixtyFourAtATime) {
  DataChannelSet a, b;
  Wire<DataChannelSet, DataChannelSet> wire(a, b);
  std::vector<DataChannelId> ids;
  for (int i = 0; i < 100; ++i) {
    std::string label = "c";
    label += std::to_string(i);
    ids.push_back(a.create_channel(label, {}).value());
  }
  ASSERT_TRUE(a.start({true, 5000, 262144}, test_clock()).has_value());
  ASSERT_TRUE(b.start({false, 5000, 262144}, test_clock()).has_value());
  // A budget of 1000 rounds instead of the default 400; pump still stops early after 30 rounds in
  // which no packet moved.
  wire.pump(1000);
  auto at_b = drain_events(b);
  EXPECT_EQ(count_kind(at_b, DataChannelEventKind::Open), 64u);
  auto at_a = drain_events(a);
  EXPECT_EQ(count_kind(at_a, DataChannelEventKind::Open), 100u);
  EXPECT_EQ(count_kind(at_a, DataChannelEventKind::Close), 36u);
  const auto open_at_a =
      static_cast<std::size_t>(std::count_if(ids.begin(), ids.end(), [&](DataChannelId id) {
        return a.channel(id)->ready_state == DataChannelState::Open;
      }));
  EXPECT_EQ(open_at_a, 64u);
  EXPECT_EQ(a.state(), SctpTransportState::Connected);

  // Closing one makes room for one more.
  auto first_open = *std::find_if(ids.begin(), ids.end(), [&](DataChannelId id) {
    return a.channel(id)->ready_state == DataChannelState::Open;
  });
  ASSERT_TRUE(a.close_channel(first_open).has_value());
  wire.pump();
  // Empties both event queues of what the close produced, so that the later drain at B starts with
  // the Open of the new channel and at_b[0] can be read as that event.
  drain_events(a);
  drain_events(b);
  auto extra = a.create_channel("extra", {});
  ASSERT_TRUE(extra.has_value());
  // Creating the channel over the limit succeeds locally: 63 are open after the close, extra is
  // the 64th and this one the 65th. The refusal shows only as a Closed state once packets have
  // moved.
  auto refused = a.create_channel("refused", {});
  wire.pump();
  at_b = drain_events(b);
  ASSERT_EQ(count_kind(at_b, DataChannelEventKind::Open), 1u);
  EXPECT_EQ(b.channel(at_b[0].channel)->label, "extra");
  EXPECT_EQ(a.channel(*extra)->ready_state, DataChannelState::Open);
  EXPECT_EQ(a.channel(*refused)->ready_state, DataChannelState::Closed);
  ASSERT_TRUE(a.send(*extra, true, bytes_of("fits")).has_value());
  wire.pump();
  auto got = drain_messages(b);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].message.data, bytes_of("fits"));
}

// A bare association facing a channel set, so a test can choose the stream, the payload identifier
// and the bytes itself. wire holds references to *raw and b, so it must stay declared after both:
// members are built in order and destroyed in reverse.
struct RawPeer {
  std::unique_ptr<SctpAssociation> raw = SctpAssociation::connect({}, test_clock()).value();
  DataChannelSet b;
  Wire<SctpAssociation, DataChannelSet> wire{*raw, b};

  RawPeer() {
    EXPECT_TRUE(b.start({false, 5000, 262144}, test_clock()).has_value());
    wire.pump();
    EXPECT_EQ(raw->state(), SctpState::Connected);
  }
  // Returns void because ASSERT_GT needs a void function; when it fires it leaves this helper, not
  // the calling test. The pump means that B has handled the bytes by the time this returns.
  void send(std::uint16_t stream, std::uint32_t ppid, std::vector<std::uint8_t> bytes) {
    ASSERT_GT(raw->send(stream, ppid, bytes, {}).value(), 0u);
    wire.pump();
  }
  // Takes every event waiting at B, so earlier events not yet read are lost to the test. Returns 0
  // when no Open arrived, after the count check has already marked the test as failed.
  DataChannelId open(std::uint16_t stream, std::string label) {
    dcep::Open o;
    o.label = std::move(label);
    send(stream, dcep::ppid::kControl, dcep::encode(o));
    auto events = drain_events(b);
    auto it = std::find_if(events.begin(), events.end(),
                           [](const DataChannelEvent& e) { return e.kind == DataChannelEventKind::Open; });
    EXPECT_EQ(count_kind(events, DataChannelEventKind::Open), 1u);
    return it == events.end() ? 0 : it->channel;
  }
};

// Writes the length fields independently of the bytes that follow, high byte first. open_with(10,
// 0, 4) claims ten label bytes and carries four; open_with(2, 1, 9) claims three in total and
// carries nine, which leaves six over.
std::vector<std::uint8_t> open_with(std::uint16_t label_len, std::uint16_t protocol_len, std::size_t actual) {
  std::vector<std::uint8_t> v = {0x03, 0x00, 0x01, 0x00, 0, 0, 0, 0};
  v.push_back(static_cast<std::uint8_t>(label_len >> 8));
  v.push_back(static_cast<std::uint8_t>(label_len));
  v.push_back(static_cast<std::uint8_t>(protocol_len >> 8));
  v.push_back(static_cast<std::uint8_t>(protocol_len));
  v.resize(v.size() + actual, 'x');
  return v;
}

TEST(SctpHostile, UnparsableOpensMakeNoChannelAndLeaveTheAssociation) {
  RawPeer p;
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
  } cases[] = {
      {"type byte only", {0x03}},
      {"header cut short", {0x03, 0x00, 0x01, 0x00, 0, 0}},
      {"label longer than the message", open_with(10, 0, 4)},
      {"trailing bytes", open_with(2, 1, 9)},
      {"unknown message type", {0x07, 1, 2, 3}},
      {"unknown channel type", {0x03, 0x55, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"ack for no channel", {0x02}},
  };
  std::uint16_t stream = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    p.send(stream, dcep::ppid::kControl, c.bytes);
    EXPECT_TRUE(drain_events(p.b).empty());
    // Data on that stream reaches nobody.
    p.send(stream, dcep::ppid::kString, bytes_of("orphan"));
    EXPECT_TRUE(drain_messages(p.b).empty());
    // The next case gets a stream no earlier case has touched, so leftovers of one fault cannot
    // hide or cause the result of another.
    stream += 2;
  }
  EXPECT_EQ(p.b.state(), SctpTransportState::Connected);
  const auto id = p.open(100, "good");
  EXPECT_EQ(p.b.channel(id)->label, "good");
  p.send(100, dcep::ppid::kBinary, {1, 2, 3});
  auto got = drain_messages(p.b);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].channel, id);
}

TEST(SctpHostile, BadControlBytesCloseOnlyTheirOwnChannel) {
  RawPeer p;
  const auto victim = p.open(30, "victim");
  const auto bystander = p.open(32, "bystander");
  p.send(30, dcep::ppid::kControl, {0x09, 0x09});
  EXPECT_NE(p.b.channel(victim)->ready_state, DataChannelState::Open);
  // A second open on a stream in use breaks that channel too.
  const auto twice = p.open(34, "twice");
  dcep::Open again;
  again.label = "again";
  // Sent raw rather than through open(), which would fail the test for want of a new Open event.
  p.send(34, dcep::ppid::kControl, dcep::encode(again));
  EXPECT_NE(p.b.channel(twice)->ready_state, DataChannelState::Open);
  // A message with an identifier no data channel uses is dropped.
  p.send(32, 1234, {1});
  EXPECT_TRUE(drain_messages(p.b).empty());
  EXPECT_EQ(p.b.channel(bystander)->ready_state, DataChannelState::Open);
  p.send(32, dcep::ppid::kString, bytes_of("fine"));
  auto got = drain_messages(p.b);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].channel, bystander);
  ASSERT_TRUE(p.b.send(bystander, true, bytes_of("reply")).has_value());
  p.wire.pump();
  EXPECT_EQ(p.b.state(), SctpTransportState::Connected);
}

TEST(SctpHostile, OpenOnAStreamOfOurOwnParityIsTakenAndOurIdsStepAroundIt) {
  RawPeer p;
  // B is the DTLS server: odd stream ids are its own, and 1 is its first.
  const auto theirs = p.open(1, "squatter");
  EXPECT_EQ(p.b.channel(theirs)->stream, 1);
  auto mine = p.b.create_channel("mine", {});
  ASSERT_TRUE(mine.has_value());
  // Id 1 is taken by the peer, so the next free odd id is 3.
  EXPECT_EQ(p.b.channel(*mine)->stream, 3);
}

}  // namespace
