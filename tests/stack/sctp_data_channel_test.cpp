// Data channels between two in-process SCTP associations.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "sctp_test_link.hpp"
#include "stack/data_channel_set.hpp"

using namespace zelko::stack;
using namespace zelko::stack::testing;

namespace {

// The wire is declared after the two sets it is given, so it is built after them and destroyed
// before them.
struct ChannelPair {
  DataChannelSet a;  // DTLS client
  DataChannelSet b;  // DTLS server
  Wire<DataChannelSet, DataChannelSet> wire{a, b};

  explicit ChannelPair(std::uint32_t a_takes = 262144, std::uint32_t b_takes = 262144,
                       DataChannelSetConfig a_config = {}, DataChannelSetConfig b_config = {})
      : a(with_max(a_config, a_takes)), b(with_max(b_config, b_takes)) {
    // The limits are crossed: what one side is willing to take is what the other is told about its
    // peer. They are kept as fields so that a test can change one before start().
    b_remote_max = a_takes;
    a_remote_max = b_takes;
  }
  static DataChannelSetConfig with_max(DataChannelSetConfig c, std::uint32_t takes) {
    c.local_max_message_size = takes;
    return c;
  }
  // Both sides start before a packet moves, and the pump then finishes the handshake and opens the
  // channels created so far. A test can read states right after this call.
  void start() {
    ASSERT_TRUE(a.start({true, 5000, a_remote_max}, test_clock()).has_value());
    ASSERT_TRUE(b.start({false, 5000, b_remote_max}, test_clock()).has_value());
    wire.pump();
  }
  std::uint32_t a_remote_max = 0;
  std::uint32_t b_remote_max = 0;
};

// The channel the far side announced with its open event.
DataChannelId opened_remote(DataChannelSet& s) {
  // Drains the whole queue and returns the first open event's channel. Other events are thrown
  // away, so a test that needs them must not call this.
  for (auto& e : drain_events(s)) {
    if (e.kind == DataChannelEventKind::Open) return e.channel;
  }
  ADD_FAILURE() << "no open event";
  // ADD_FAILURE does not leave the function, so a value still has to be returned.
  return 0;
}

TEST(SctpDataChannel, ChannelsOpenFromEitherSideWithTheirProperties) {
  // Each case gives the opening side and the options. The far side has to learn all of those
  // options from the open message alone.
  struct Case {
    const char* name;
    bool from_client;
    DataChannelOptions options;
  };
  DataChannelOptions unordered;
  unordered.ordered = false;
  unordered.protocol = "chat/1";
  DataChannelOptions rexmit;
  rexmit.max_retransmits = 3;
  DataChannelOptions timed;
  timed.ordered = false;
  timed.max_packet_life_time = 150;
  const Case cases[] = {{"reliable from client", true, {}},
                        {"reliable from server", false, {}},
                        {"unordered with protocol", true, unordered},
                        {"max retransmits", false, rexmit},
                        {"max lifetime unordered", true, timed}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChannelPair p;
    auto& opener = c.from_client ? p.a : p.b;
    auto& answerer = c.from_client ? p.b : p.a;
    // The label holds a character outside ASCII, so a length counted in characters instead of
    // bytes would cut it short.
    auto id = opener.create_channel("label-é", c.options);
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(opener.channel(*id)->ready_state, DataChannelState::Connecting);
    // Before the association is up a send is refused, not queued for later.
    EXPECT_EQ(opener.send(*id, true, bytes_of("early")).error().text(), "data channel is not open yet");
    p.start();
    EXPECT_EQ(opener.channel(*id)->ready_state, DataChannelState::Open);
    // Stream ids by DTLS role: the client's are even, the server's odd.
    EXPECT_EQ(*opener.channel(*id)->stream % 2, c.from_client ? 0 : 1);
    const auto remote = opened_remote(answerer);
    ASSERT_TRUE(answerer.has_channel(remote));
    const auto& info = *answerer.channel(remote);
    EXPECT_EQ(info.label, "label-é");
    EXPECT_EQ(info.protocol, c.options.protocol);
    EXPECT_EQ(info.ordered, c.options.ordered);
    EXPECT_EQ(info.max_retransmits, c.options.max_retransmits);
    EXPECT_EQ(info.max_packet_life_time, c.options.max_packet_life_time);
    EXPECT_FALSE(info.negotiated);
    // The stream number is the one thing both ends share; the channel ids are local to each set,
    // which is why `remote` and `*id` are kept apart.
    EXPECT_EQ(info.stream, opener.channel(*id)->stream);
    EXPECT_EQ(info.ready_state, DataChannelState::Open);

    // One binary and one text message cross each other, so the kind flag is checked in both
    // directions.
    ASSERT_TRUE(answerer.send(remote, false, bytes_of("back")).has_value());
    ASSERT_TRUE(opener.send(*id, true, bytes_of("forth")).has_value());
    p.wire.pump();
    auto at_opener = drain_messages(opener);
    auto at_answerer = drain_messages(answerer);
    ASSERT_EQ(at_opener.size(), 1u);
    ASSERT_EQ(at_answerer.size(), 1u);
    EXPECT_EQ(at_opener[0].channel, *id);
    EXPECT_EQ(at_opener[0].message.data, bytes_of("back"));
    EXPECT_FALSE(at_opener[0].message.is_string);
    EXPECT_EQ(at_answerer[0].message.data, bytes_of("forth"));
    EXPECT_TRUE(at_answerer[0].message.is_string);
  }
}

// With negotiated channels both sides create the channel themselves under an agreed id, and
// nothing is announced on the wire.
TEST(SctpDataChannel, NegotiatedChannelsOpenWithoutHandshakeOnTheGivenId) {
  ChannelPair p;
  DataChannelOptions o;
  o.negotiated = true;
  o.id = 7;
  auto ia = p.a.create_channel("n", o);
  auto ib = p.b.create_channel("n", o);
  ASSERT_TRUE(ia && ib);
  // The id is taken from the moment of creation, even though the association has not started.
  EXPECT_EQ(p.a.create_channel("again", o).error().text(), "data channel id in use");
  DataChannelOptions no_id;
  no_id.negotiated = true;
  // Without an open message the far side could not learn a number picked for it, so a negotiated
  // channel must bring its own.
  EXPECT_FALSE(p.a.create_channel("x", no_id).has_value());
  p.start();
  for (auto* s : {&p.a, &p.b}) {
    SCOPED_TRACE(s == &p.a ? "a" : "b");
    auto events = drain_events(*s);
    // Exactly one open event on each side. A second would mean the peer had also been sent an open
    // message for stream 7.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, DataChannelEventKind::Open);
  }
  EXPECT_EQ(p.a.channel(*ia)->stream, 7);
  EXPECT_TRUE(p.a.channel(*ia)->negotiated);
  ASSERT_TRUE(p.a.send(*ia, true, bytes_of("hi")).has_value());
  p.wire.pump();
  auto got = drain_messages(p.b);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].channel, *ib);
  // No channel appeared on either side besides the negotiated one.
  EXPECT_TRUE(drain_events(p.b).empty());
}

TEST(SctpDataChannel, TextBinaryAndEmptyMessagesKeepTheirKind) {
  ChannelPair p;
  auto id = p.a.create_channel("m", {});
  p.start();
  const auto remote = opened_remote(p.b);
  // SCTP cannot carry a message without data, so empty ones need special treatment on the wire.
  // They have to come out with zero length and the right kind, and the message after them shows
  // that the stream goes on.
  const std::vector<RTCDataChannelMessage> sent = {
      {true, bytes_of("text")}, {false, {0, 1, 2, 255}}, {true, {}}, {false, {}}, {true, bytes_of("after")}};
  for (const auto& m : sent) ASSERT_TRUE(p.a.send(*id, m.is_string, m.data).has_value());
  p.wire.pump();
  auto got = drain_messages(p.b);
  // All the messages use one ordered channel, so they can be compared by position.
  ASSERT_EQ(got.size(), sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(got[i].channel, remote);
    EXPECT_EQ(got[i].message.is_string, sent[i].is_string) << i;
    EXPECT_EQ(got[i].message.data, sent[i].data) << i;
  }
}

// Tests the limit from both sides: 262144 bytes exactly must pass, one byte more must not.
TEST(SctpDataChannel, MessagesUpToThePeersLimitPassAndLargerOnesAreRefused) {
  ChannelPair p(262144, 262144);
  auto id = p.a.create_channel("big", {});
  p.start();
  EXPECT_EQ(p.a.max_message_size(), 262144u);
  std::vector<std::uint8_t> big(262144);
  // The bytes repeat every 256 positions instead of being constant, so a fragment that is missing
  // or joined in the wrong place is likely to show.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
  ASSERT_TRUE(p.a.send(*id, false, big).has_value());
  const std::vector<std::uint8_t> too_big(262145);
  EXPECT_EQ(p.a.send(*id, false, too_big).error().text(), "outbound packet larger than maximum message size");
  p.wire.pump();
  auto got = drain_messages(p.b);
  // A single message arrives, so the refused one put nothing on the wire.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].message.data, big);
}

TEST(SctpDataChannel, InboundMessagePastOurLimitIsDroppedAndItsChannelClosed) {
  // A believes B takes anything; B advertised 64 KiB.
  ChannelPair p(262144, 65536);
  // Zero stands for no limit. It must be set before start(), which passes it on; otherwise A would
  // refuse the oversized send itself and B's own check would not be reached.
  p.a_remote_max = 0;
  auto id = p.a.create_channel("flood", {});
  auto other = p.a.create_channel("calm", {});
  p.start();
  drain_events(p.b);
  EXPECT_EQ(p.b.max_inbound_message(), 65536u);
  // 65537 is one byte past what B takes, the smallest message that must be dropped.
  ASSERT_TRUE(p.a.send(*id, false, std::vector<std::uint8_t>(65537, 1)).has_value());
  // The second channel shares the association, and its message follows the bad one. Its arrival
  // shows that the damage stays within one channel.
  ASSERT_TRUE(p.a.send(*other, false, bytes_of("still here")).has_value());
  p.wire.pump();
  auto got = drain_messages(p.b);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].message.data, bytes_of("still here"));
  // A sees its channel closed as well, because B resets the stream instead of just ignoring it.
  EXPECT_EQ(p.a.channel(*id)->ready_state, DataChannelState::Closed);
  EXPECT_EQ(p.a.channel(*other)->ready_state, DataChannelState::Open);
  EXPECT_EQ(p.a.state(), SctpTransportState::Connected);
}

TEST(SctpDataChannel, OrderedChannelKeepsOrderOverAReorderingLossyLink) {
  // The same faulty link is used for both modes, so any difference in the order comes from the
  // channel option.
  for (bool ordered : {true, false}) {
    SCOPED_TRACE(ordered ? "ordered" : "unordered");
    ChannelPair p;
    DataChannelOptions o;
    o.ordered = ordered;
    auto id = p.a.create_channel("o", o);
    p.start();
    drain_events(p.b);
    // The faults are switched on after the channel is open, so they hit the messages and not the
    // handshake.
    p.wire.a_to_b.reorder = true;
    p.wire.a_to_b.drop = random_loss(20);
    for (int i = 0; i < 200; ++i) {
      // Each message is filled with its own number. 0 to 199 fits in a byte, so the first byte is
      // enough to identify it.
      ASSERT_TRUE(
          p.a.send(*id, false, std::vector<std::uint8_t>(1200, static_cast<std::uint8_t>(i))).has_value());
      // Pumping a little after every 20 messages mixes new sends with retransmissions of earlier
      // ones.
      if (i % 20 == 19) p.wire.pump(5);
    }
    p.wire.pump(6000, 1000);
    auto got = drain_messages(p.b);
    ASSERT_EQ(got.size(), 200u);  // reliable either way
    std::vector<int> order;
    for (auto& m : got) order.push_back(m.message.data[0]);
    if (ordered) {
      EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
    } else {
      // Some messages must really arrive out of order. If they did not, the link would not have
      // reordered anything and the ordered run would prove nothing.
      EXPECT_FALSE(std::is_sorted(order.begin(), order.end()));
      // A set removes duplicates, so 200 distinct values mean that each message came exactly once.
      EXPECT_EQ(std::set<int>(order.begin(), order.end()).size(), 200u);
    }
  }
}

TEST(SctpDataChannel, PartialReliabilityGivesUpOnLostMessages) {
  struct Case {
    const char* name;
    DataChannelOptions options;
    bool all_arrive;
  };
  DataChannelOptions none;
  // Zero retransmissions is not the same as leaving the option unset: zero means a single try,
  // while unset means reliable.
  none.max_retransmits = 0;
  none.ordered = false;
  DataChannelOptions reliable;
  reliable.ordered = false;
  // The reliable channel is the control. It runs over the same loss and must still deliver all 60.
  for (const auto& c : {Case{"no retransmits", none, false}, Case{"reliable", reliable, true}}) {
    SCOPED_TRACE(c.name);
    ChannelPair p;
    auto id = p.a.create_channel("pr", c.options);
    p.start();
    drain_events(p.b);
    // A third of the data packets are lost.
    p.wire.a_to_b.drop = random_loss(33);
    for (int i = 0; i < 60; ++i) {
      ASSERT_TRUE(p.a.send(*id, false, std::vector<std::uint8_t>(1000, 1)).has_value());
      // Each message gets its own short pump, so that losses fall on single messages and not on
      // one large burst.
      p.wire.pump(2);
    }
    // The loss ends before the long pump, so whatever can still be repaired is repaired and the
    // counts below are final.
    p.wire.a_to_b.drop = [](std::size_t) { return false; };
    p.wire.pump(6000, 1000);
    const auto got = drain_messages(p.b).size();
    if (c.all_arrive) {
      EXPECT_EQ(got, 60u);
    } else {
      EXPECT_LT(got, 60u);
      // With a third lost, about 40 of 60 should arrive. The bounds are wide to leave room for
      // chance, but they still rule out a channel that stalled early.
      EXPECT_GT(got, 20u);
    }
    // The channel goes on after the losses.
    ASSERT_TRUE(p.a.send(*id, true, bytes_of("later")).has_value());
    p.wire.pump();
    auto later = drain_messages(p.b);
    // A stream stuck waiting for an abandoned message would not deliver this one.
    ASSERT_EQ(later.size(), 1u);
    EXPECT_EQ(later[0].message.data, bytes_of("later"));
  }
}

TEST(SctpDataChannel, BufferedAmountRisesAndFallsWithItsThresholdEvents) {
  ChannelPair p;
  auto id = p.a.create_channel("buf", {});
  p.start();
  drain_events(p.a);
  // The thresholds are set while the buffer is empty. That is already below the low mark, yet
  // setting it must not raise an event.
  ASSERT_TRUE(p.a.set_threshold(*id, DataChannelThreshold::Low, 100000).has_value());
  ASSERT_TRUE(p.a.set_threshold(*id, DataChannelThreshold::High, 1500000).has_value());
  // Without the link moving, SCTP's own buffer fills and the rest stays with us.
  const std::vector<std::uint8_t> chunk(65536, 9);
  // 40 chunks of 65536 bytes are 2621440 in all, enough to fill SCTP's buffer and still leave more
  // than the high mark of 1500000 behind.
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(p.a.send(*id, false, chunk).has_value());
  const auto buffered = p.a.channel(*id)->buffered_amount;
  EXPECT_GT(buffered, 1500000u);
  // At most everything that was sent can be waiting; a higher figure would mean bytes counted
  // twice.
  EXPECT_LE(buffered, 40u * 65536u);
  auto events = drain_events(p.a);
  // The event marks the crossing, so the sends made above the mark do not repeat it.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, DataChannelEventKind::BufferedAmountHigh);
  p.wire.pump(4000);
  EXPECT_EQ(p.a.channel(*id)->buffered_amount, 0u);
  events = drain_events(p.a);
  // Draining passes the low mark on the way down once, and reaching zero afterwards adds no second
  // event.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, DataChannelEventKind::BufferedAmountLow);
  EXPECT_EQ(events[0].channel, *id);
  EXPECT_EQ(drain_messages(p.b).size(), 40u);
}

TEST(SctpDataChannel, CloseFromEitherSideResetsTheStreamBothWays) {
  // Client and server each close once. The channel itself is always created by the client, so the
  // second run closes it from the side that did not open it.
  for (bool client_closes : {true, false}) {
    SCOPED_TRACE(client_closes ? "client closes" : "server closes");
    ChannelPair p;
    auto id = p.a.create_channel("c", {});
    p.start();
    drain_events(p.a);
    const auto remote = opened_remote(p.b);
    auto& closer = client_closes ? p.a : p.b;
    auto& other = client_closes ? p.b : p.a;
    // The same channel has a different id in each set, so the ids are swapped together with the
    // sides.
    const auto closer_id = client_closes ? *id : remote;
    const auto other_id = client_closes ? remote : *id;
    // A message sent just before close still arrives.
    ASSERT_TRUE(closer.send(closer_id, true, bytes_of("last words")).has_value());
    ASSERT_TRUE(closer.close_channel(closer_id).has_value());
    // Closing is a state of its own: the call returns at once, and the channel is closed after the
    // exchange with the peer.
    EXPECT_EQ(closer.channel(closer_id)->ready_state, DataChannelState::Closing);
    // New messages are refused from here on, while the one already accepted is still delivered.
    EXPECT_EQ(closer.send(closer_id, true, bytes_of("x")).error().text(), "data channel closed");
    p.wire.pump();
    for (auto [s, cid] : {std::pair{&closer, closer_id}, std::pair{&other, other_id}}) {
      SCOPED_TRACE(s == &closer ? "the closing side" : "the other side");
      EXPECT_EQ(s->channel(cid)->ready_state, DataChannelState::Closed);
      auto events = drain_events(*s);
      // Each side gets one close event, including the side that made the call.
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].kind, DataChannelEventKind::Close);
      EXPECT_EQ(events[0].channel, cid);
    }
    auto got = drain_messages(other);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].message.data, bytes_of("last words"));
    // Both directions reset: the stream id is free for the next channel.
    auto again = p.a.create_channel("again", {});
    ASSERT_TRUE(again.has_value());
    // The old entry still knows its stream number after closing, which makes the comparison
    // possible.
    EXPECT_EQ(p.a.channel(*again)->stream, p.a.channel(*id)->stream);
    p.wire.pump();
    const auto reopened = opened_remote(p.b);
    ASSERT_TRUE(p.a.send(*again, true, bytes_of("new")).has_value());
    p.wire.pump();
    got = drain_messages(p.b);
    ASSERT_EQ(got.size(), 1u);
    // The message has to reach the new channel on B, not the closed one that had the same stream
    // number.
    EXPECT_EQ(got[0].channel, reopened);
  }
}

// One channel is opened from each side, so closing the association has to cover both own and
// remote channels.
TEST(SctpDataChannel, ClosingTheAssociationClosesEveryChannelOnBothSides) {
  ChannelPair p;
  auto one = p.a.create_channel("1", {});
  auto two = p.b.create_channel("2", {});
  p.start();
  drain_events(p.a);
  // The open events are cleared so that the later counts hold just what the close causes.
  drain_events(p.b);
  EXPECT_EQ(p.a.state(), SctpTransportState::Connected);
  EXPECT_EQ(p.a.max_channels(), 1024);
  p.a.close();
  p.wire.pump();
  for (auto* s : {&p.a, &p.b}) {
    SCOPED_TRACE(s == &p.a ? "a" : "b");
    EXPECT_EQ(s->state(), SctpTransportState::Closed);
    // The channel limit belongs to a live association and is empty again after it ends.
    EXPECT_EQ(s->max_channels(), std::nullopt);
    auto events = drain_events(*s);
    // Two channels exist on each side, so two close events are due on each, though only A called
    // close.
    EXPECT_EQ(events.size(), 2u);
    for (auto& e : events) EXPECT_EQ(e.kind, DataChannelEventKind::Close);
  }
  EXPECT_EQ(p.a.send(*one, true, bytes_of("x")).error().text(), "data channel closed");
  EXPECT_EQ(p.b.send(*two, true, bytes_of("x")).error().text(), "data channel closed");
  // A closed set does not come back to life: it takes no new channels.
  EXPECT_FALSE(p.a.create_channel("late", {}).has_value());
}

TEST(SctpDataChannel, PeersInitBeforeOurStartIsKeptNotLost) {
  ChannelPair p;
  auto id = p.a.create_channel("early", {});
  // The two sides are started separately because ChannelPair::start would start both before moving
  // a packet, and the early arrival could not happen.
  ASSERT_TRUE(p.a.start({true, 5000, 262144}, test_clock()).has_value());
  // A's INIT reaches B before B starts.
  for (auto& packet : drain_packets(p.a)) p.b.handle_dtls_data(packet, test_clock());
  ASSERT_TRUE(p.b.start({false, 5000, 262144}, test_clock()).has_value());
  // B's own INIT goes unanswered, as with a peer that only initiates: only the
  // kept INIT can bring the association up well inside the second A would wait
  // to send it again.
  p.wire.b_to_a.drop = [](std::size_t i) { return i == 0; };
  // A short pump on purpose: a longer one would give A time to repeat its INIT, and the test would
  // pass even if the first had been thrown away.
  p.wire.pump(20);
  EXPECT_EQ(p.a.state(), SctpTransportState::Connected);
  EXPECT_EQ(p.b.state(), SctpTransportState::Connected);
  EXPECT_EQ(p.a.channel(*id)->ready_state, DataChannelState::Open);
}

TEST(SctpDataChannel, TransportViewBeforeAndAfterStart) {
  ChannelPair p;
  // An unstarted set reports Connecting, not an error, and leaves the limits empty because they
  // depend on the peer.
  EXPECT_EQ(p.a.state(), SctpTransportState::Connecting);
  EXPECT_EQ(p.a.max_channels(), std::nullopt);
  EXPECT_EQ(p.a.max_message_size(), std::nullopt);
  DataChannelSetConfig few;
  few.streams = 16;
  // The zero means that B takes any size, and the stream count of 16 applies to B alone.
  ChannelPair q(262144, 0, {}, few);
  q.start();
  // The association has the smaller stream count of the two ends.
  EXPECT_EQ(q.a.max_channels(), 16);
  EXPECT_EQ(q.b.max_channels(), 16);
  // The peer takes any size.
  EXPECT_EQ(q.a.max_message_size(), 0xFFFFFFFFu);
  // Each end reports the other's limit: B shows the 262144 that A accepts.
  EXPECT_EQ(q.b.max_message_size(), 262144u);
}

}  // namespace

namespace {

TEST(SctpDataChannel, ChannelsPastThePeersStreamCountCloseAndOldClosedOnesAreForgotten) {
  DataChannelSetConfig few;
  few.streams = 16;
  ChannelPair p(262144, 262144, {}, few);
  std::vector<DataChannelId> ids;
  // All 300 are created before the start, when the peer's stream count is still unknown, so none
  // can be refused yet.
  for (int i = 0; i < 300; ++i) ids.push_back(p.a.create_channel("many", {}).value());
  p.start();
  auto events = drain_events(p.a);
  std::size_t opened = 0, closed = 0;
  for (auto& e : events) (e.kind == DataChannelEventKind::Open ? opened : closed) += 1;
  // Even ids below 16 fit.
  EXPECT_EQ(opened, 8u);
  // The other 300 - 8 = 292 are told by a close event that they will not open.
  EXPECT_EQ(closed, 292u);
  // 256 closed channels are remembered; the oldest beyond that are forgotten.
  const auto known = static_cast<std::size_t>(
      std::count_if(ids.begin(), ids.end(), [&](DataChannelId id) { return p.a.has_channel(id); }));
  // Of the 292 closed channels 256 are kept and 36 dropped. Together with the eight open ones 264
  // are still known.
  EXPECT_EQ(known, 8u + 256u);
  // The last one created is among those remembered, so it gives the closed error instead of being
  // unknown.
  EXPECT_EQ(p.a.send(ids.back(), true, bytes_of("x")).error().text(), "data channel closed");
  // The first channel got one of the low ids and still works, so clearing out closed entries did
  // not touch open ones.
  ASSERT_TRUE(p.a.send(ids.front(), true, bytes_of("first")).has_value());
  p.wire.pump();
  EXPECT_EQ(drain_messages(p.b).size(), 1u);
}

}  // namespace
