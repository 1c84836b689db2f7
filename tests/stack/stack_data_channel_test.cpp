// Data channels through two whole stacks: the application section in offer
// and answer, SCTP over the negotiated DTLS, and audio beside it.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "stack/sdp.hpp"
#include "stack/stack.hpp"
#include "two_stacks.hpp"

namespace zelko::stack {
namespace {

using testing::Side;
using testing::TwoStacks;

// The length comes from the view, so a std::string with zero bytes in it is carried over whole,
// while a plain literal would end at its first zero.
std::vector<std::uint8_t> dc_bytes(std::string_view text) { return {text.begin(), text.end()}; }

// Filters the recorded events rather than asking the stack, so callers see what was announced over
// time, not how a channel stands now.
std::vector<StackDataChannelEvent> dc_events(const Side& s, DataChannelEventKind kind) {
  std::vector<StackDataChannelEvent> out;
  for (const auto& e : s.events_of<StackDataChannelEvent>(StackEventKind::DataChannel))
    if (e.kind == static_cast<std::uint8_t>(kind)) out.push_back(e);
  return out;
}

// A past event keeps counting: Open still answers true for a channel that has closed since. Wait
// for Close to learn that it ended.
bool dc_has_event(const Side& s, DataChannelEventKind kind, std::uint16_t id) {
  auto all = dc_events(s, kind);
  return std::any_of(all.begin(), all.end(), [&](const auto& e) { return e.channel_id == id; });
}

// The first channel the peer opened towards this side.
std::optional<std::uint16_t> dc_remote_open(const Side& s, std::optional<std::uint16_t> own) {
  // Without an own id the first Open event wins, whoever made the channel, so pass nullopt only
  // while this side has opened none itself. Callers test the optional and not the number, so an id
  // of 0 would count as found.
  for (const auto& e : dc_events(s, DataChannelEventKind::Open))
    if (!own || e.channel_id != *own) return e.channel_id;
  return std::nullopt;
}

// Polling takes the messages out of the stack's queue. A caller that drains inside a wait loop has
// to append to a vector outside it, or messages from earlier rounds are lost.
std::vector<DataChannelMessage> dc_drain(Side& s) {
  std::vector<DataChannelMessage> out;
  while (auto m = s.stack->poll_data_channel_message()) out.push_back(std::move(*m));
  return out;
}

// Counts over everything the side has collected, so the number grows through a test. Media entries
// of other kinds are skipped.
std::size_t dc_rtp_count(const Side& s) {
  return static_cast<std::size_t>(std::count_if(
      s.media.begin(), s.media.end(), [](const auto& m) { return std::holds_alternative<RtpMessage>(m); }));
}

// Two stacks with one audio track each. The SSRCs 1111 and 2222 given to the tracks are the ones
// the tests later put in their opus packets.
struct DataCall : ::testing::Test {
  TwoStacks net;
  RTCRtpSenderId a_sender, b_sender;
  std::uint16_t a_channel = 0;

  // Runs before each test body, so a first offer from either side already has an audio section.
  // The sender ids belong to these two stacks and mean nothing to stacks swapped in later.
  void SetUp() override {
    a_sender = net.a.stack->add_track(testing::audio_track("mic-a", 1111)).value();
    b_sender = net.b.stack->add_track(testing::audio_track("mic-b", 2222)).value();
  }

  // a offers audio and a channel; b answers.
  void connect_with_channel(RTCDataChannelInit init = {}) {
    // The channel has to exist before negotiate, because that is what puts the application section
    // into the offer.
    a_channel = net.a.stack->create_data_channel("chat", init).value();
    ASSERT_TRUE(net.negotiate(net.a, net.b));
    net.gather();
    ASSERT_TRUE(net.connect());
    // A finished connection is not enough: the channel opens later, over SCTP. Both ends are
    // awaited, and b has made no channel yet, so any Open event there is for a's.
    ASSERT_TRUE(net.run_until([&] {
      return dc_has_event(net.a, DataChannelEventKind::Open, a_channel) &&
             dc_remote_open(net.b, std::nullopt);
    }));
  }

  // The predicate never holds, so the net runs for the full 300 ms. The result is dropped because
  // running out of time is the purpose here.
  void settle() {
    net.run_until([] { return false; }, std::chrono::milliseconds(300));
  }
};

TEST_F(DataCall, OfferCarriesTheApplicationSectionBundledWithAudio) {
  // With only the audio track the offer has one section. The offer is never set as a description,
  // so asking for it leaves the later steps unaffected.
  auto before = net.a.stack->create_offer(std::nullopt).value();
  EXPECT_EQ(sdp::parse(before.sdp).value().media.size(), 1u);
  ASSERT_TRUE(net.a.stack->create_data_channel("chat", {}));
  // The first channel asks for negotiation, later ones do not.
  auto negotiation_events = [&] {
    // The count covers all events gathered so far, so a second channel that asks for nothing
    // leaves it equal to the earlier value.
    net.take_events(net.a, net.b);
    return net.a.events_of<std::monostate>(StackEventKind::NegotiationNeeded).size();
  };
  const auto asked = negotiation_events();
  // At least one, not exactly one, since the track added in SetUp may have asked as well.
  EXPECT_GE(asked, 1u);
  ASSERT_TRUE(net.a.stack->create_data_channel("more", {}));
  EXPECT_EQ(negotiation_events(), asked);

  auto offer = net.a.stack->create_offer(std::nullopt).value();
  auto parsed = sdp::parse(offer.sdp).value();
  // Two channels exist by now, yet they share a single application section: audio at index 0, data
  // at index 1.
  ASSERT_EQ(parsed.media.size(), 2u);
  const auto& m = parsed.media[1];
  EXPECT_EQ(m.media, "application");
  // Port 9 is the usual placeholder in WebRTC descriptions, as the real addresses come from ICE.
  // Port 0 would mean a refused section.
  EXPECT_EQ(m.port, 9);
  EXPECT_EQ(m.protocol, "UDP/DTLS/SCTP");
  EXPECT_EQ(m.formats, std::vector<std::string>{"webrtc-datachannel"});
  EXPECT_EQ(m.mid(), "1");
  EXPECT_EQ(m.attributes.value("setup"), "actpass");
  EXPECT_EQ(m.attributes.value("sctp-port"), "5000");
  EXPECT_EQ(m.attributes.value("max-message-size"), "262144");
  EXPECT_EQ(parsed.attributes.value("group"), "BUNDLE 0 1");
  EXPECT_FALSE(net.a.stack->has_sctp_transport());  // not negotiated yet
}

TEST_F(DataCall, ChannelsFromEitherSideCarryMessagesAndCloseWhileAudioFlows) {
  connect_with_channel();
  // Each stack hands out its own channel ids, so b's id for this channel is taken from its Open
  // event and not assumed to equal a_channel.
  const auto b_sees_a = *dc_remote_open(net.b, std::nullopt);
  ASSERT_TRUE(net.b.stack->has_data_channel(b_sees_a));
  EXPECT_EQ(net.b.stack->data_channel(b_sees_a)->label, "chat");
  const auto b_channel = net.b.stack->create_data_channel("reply", {}).value();
  // a already has an Open event for its own channel, so that id is passed to be skipped; otherwise
  // the wait would find the wrong channel.
  ASSERT_TRUE(net.run_until([&] {
    return dc_has_event(net.b, DataChannelEventKind::Open, b_channel) &&
           dc_remote_open(net.a, a_channel).has_value();
  }));
  const auto a_sees_b = *dc_remote_open(net.a, a_channel);
  EXPECT_EQ(net.a.stack->data_channel(a_sees_b)->label, "reply");

  for (auto* s : {&net.a, &net.b}) {
    SCOPED_TRACE(s == &net.a ? "a" : "b");
    auto view = s->stack->sctp_transport();
    ASSERT_TRUE(view);
    EXPECT_EQ(view->state, SctpTransportState::Connected);
    EXPECT_EQ(view->max_message_size, 262144u);  // what the other side offered
    EXPECT_TRUE(view->max_channels && *view->max_channels > 0);
  }

  struct Case {
    bool is_string;
    std::string text;
  };
  // The explicit length 4 keeps the leading zero byte, without which the string would be empty.
  // The empty rows check that a message of no bytes still arrives, and still as text or binary.
  const std::vector<Case> cases = {
      {true, "hello"}, {false, std::string("\0\1\2\3", 4)}, {true, ""}, {false, ""}};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE("row " + std::to_string(i));
    ASSERT_TRUE(net.a.stack->send_data_channel(a_channel, c.is_string, dc_bytes(c.text)));
    ASSERT_TRUE(net.b.stack->send_data_channel(b_channel, c.is_string, dc_bytes(c.text)));
  }
  // Audio both ways meanwhile.
  for (std::uint16_t i = 1; i <= 20; ++i) {
    ASSERT_TRUE(net.a.stack->write_rtp(a_sender, net.now, testing::opus_packet(1111, i)));
    ASSERT_TRUE(net.b.stack->write_rtp(b_sender, net.now, testing::opus_packet(2222, i)));
    net.advance(std::chrono::milliseconds(10));
    // One pass may give rise to further datagrams, so passes repeat until nothing moves before the
    // clock goes on.
    while (net.pass()) {
    }
  }
  settle();
  EXPECT_EQ(dc_rtp_count(net.a), 20u);
  EXPECT_EQ(dc_rtp_count(net.b), 20u);
  // Both channels carry the same rows, so one loop checks both directions: same count, same order,
  // and each message under the receiver's own id.
  for (auto [side, from] : {std::pair{&net.b, b_sees_a}, std::pair{&net.a, a_sees_b}}) {
    SCOPED_TRACE(side == &net.b ? "b" : "a");
    auto got = dc_drain(*side);
    ASSERT_EQ(got.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
      EXPECT_EQ(got[i].channel_id, from);
      EXPECT_EQ(got[i].is_string, cases[i].is_string) << i;
      EXPECT_EQ(std::string(got[i].data.begin(), got[i].data.end()), cases[i].text) << i;
    }
  }

  // Each side closes the channel it did not open.
  ASSERT_TRUE(net.b.stack->close_data_channel(b_sees_a));
  ASSERT_TRUE(net.a.stack->close_data_channel(a_sees_b));
  // Two channels with two ends each make four Close events; the side that asked for the close is
  // told of it too.
  ASSERT_TRUE(net.run_until([&] {
    return dc_has_event(net.a, DataChannelEventKind::Close, a_channel) &&
           dc_has_event(net.b, DataChannelEventKind::Close, b_channel) &&
           dc_has_event(net.a, DataChannelEventKind::Close, a_sees_b) &&
           dc_has_event(net.b, DataChannelEventKind::Close, b_sees_a);
  }));
  auto report = net.a.stack->get_stats(net.now, std::nullopt);
  const auto& pc = std::get<PeerConnectionStats>(report.entries.at("RTCPeerConnection"));
  // The counters include channels from either side: a opened one and took one, and both have
  // closed.
  EXPECT_EQ(pc.data_channels_opened, 2u);
  EXPECT_EQ(pc.data_channels_closed, 2u);
  auto after = net.a.stack->send_data_channel(a_channel, true, dc_bytes("late"));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().text(), "data channel closed");
  // Closing the last channel ends neither the transport nor the audio call.
  EXPECT_TRUE(net.a.connected());
}

TEST_F(DataCall, SendsAreRefusedUntilOpenAndPastThePeersLimit) {
  const auto id = net.a.stack->create_data_channel("early", {}).value();
  auto early = net.a.stack->send_data_channel(id, true, dc_bytes("x"));
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().text(), "data channel is not open yet");
  // Only one channel exists, so id + 100 names none. The error is the one for a closed channel,
  // which sets it apart from a known channel still waiting to open.
  auto unknown = net.a.stack->send_data_channel(static_cast<std::uint16_t>(id + 100), true, dc_bytes("x"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "data channel closed");

  ASSERT_TRUE(net.negotiate(net.a, net.b));
  net.gather();
  ASSERT_TRUE(net.connect());
  ASSERT_TRUE(net.run_until([&] { return dc_has_event(net.a, DataChannelEventKind::Open, id); }));
  // 262144 is the max-message-size the peer announced. Exactly that many bytes must pass, and one
  // more must be refused.
  std::vector<std::uint8_t> at_limit(262144, 7), past(262145, 7);
  auto refused = net.a.stack->send_data_channel(id, false, past);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "outbound packet larger than maximum message size");
  ASSERT_TRUE(net.a.stack->send_data_channel(id, false, at_limit));
  std::vector<DataChannelMessage> got;
  ASSERT_TRUE(net.run_until([&] {
    for (auto& m : dc_drain(net.b)) got.push_back(std::move(m));
    return !got.empty();
  }));
  // The refused message was sent first, so finding the other one at the front shows that nothing
  // of the refused one was queued.
  EXPECT_EQ(got[0].data, at_limit);
  EXPECT_EQ(net.a.stack->data_channel(id)->buffered_amount, 0u);
}

TEST_F(DataCall, AnswerRefusingDataChannelsLeavesTheAudioCall) {
  const auto id = net.a.stack->create_data_channel("unwanted", {}).value();
  // The exchange is written out step by step because the answer has to be changed between b making
  // it and a reading it.
  auto offer = net.a.stack->create_offer(std::nullopt).value();
  ASSERT_TRUE(net.a.stack->set_local_description(net.now, offer));
  ASSERT_TRUE(net.b.stack->set_remote_description(net.now, offer));
  auto answer = net.b.stack->create_answer(std::nullopt).value();
  ASSERT_TRUE(net.b.stack->set_local_description(net.now, answer));
  // A peer without data channels answers the section with port 0.
  auto refused = answer.sdp;
  // The search text is 16 characters long and so is its replacement, so only the port digit
  // changes. b has already applied its own unchanged answer; only a sees the refusal.
  const auto at = refused.find("m=application 9 ");
  ASSERT_NE(at, std::string::npos);
  refused.replace(at, 16, "m=application 0 ");
  ASSERT_TRUE(net.a.stack->set_remote_description(net.now, RTCSessionDescription::answer(refused)));
  EXPECT_FALSE(net.a.stack->has_sctp_transport());
  EXPECT_FALSE(net.a.stack->sctp_transport());
  net.gather();
  ASSERT_TRUE(net.connect());
  settle();
  // The refusal does not close the channel: it stays Connecting, with no transport to open it
  // over.
  EXPECT_EQ(net.a.stack->data_channel(id)->ready_state, DataChannelState::Connecting);
  ASSERT_TRUE(net.a.stack->write_rtp(a_sender, net.now, testing::opus_packet(1111, 1)));
  ASSERT_TRUE(net.run_until([&] { return dc_rtp_count(net.b) == 1u; }));
}

TEST_F(DataCall, ChannelMadeAfterAnAudioCallRenegotiatesAndOpens) {
  ASSERT_TRUE(net.negotiate(net.a, net.b));
  net.gather();
  ASSERT_TRUE(net.connect());
  EXPECT_FALSE(net.b.stack->has_sctp_transport());
  const auto id = net.b.stack->create_data_channel("late", {}).value();
  // This time b makes the offer, the reverse of the first round. No gather or connect follows, as
  // the channel comes up over the connection that already exists.
  ASSERT_TRUE(net.negotiate(net.b, net.a));
  ASSERT_TRUE(net.run_until([&] {
    return dc_has_event(net.b, DataChannelEventKind::Open, id) && dc_remote_open(net.a, std::nullopt);
  }));
  EXPECT_TRUE(net.a.stack->has_sctp_transport());
  ASSERT_TRUE(net.b.stack->send_data_channel(id, true, dc_bytes("after audio")));
  std::vector<DataChannelMessage> got;
  ASSERT_TRUE(net.run_until([&] {
    for (auto& m : dc_drain(net.a)) got.push_back(std::move(m));
    return !got.empty();
  }));
  EXPECT_EQ(got[0].data, dc_bytes("after audio"));
}

// Both sides declare the channel themselves with id 7, which is the SCTP stream. The ids returned
// by create_data_channel are separate handles, so the test reads the stream from the channel's
// info.
TEST_F(DataCall, NegotiatedChannelsOnBothSidesMeetOnTheirStream) {
  RTCDataChannelInit init;
  init.negotiated = true;
  init.id = 7;
  init.ordered = false;
  init.max_retransmits = 3;
  const auto a_id = net.a.stack->create_data_channel("side", init).value();
  const auto b_id = net.b.stack->create_data_channel("side", init).value();
  ASSERT_TRUE(net.negotiate(net.a, net.b));
  net.gather();
  ASSERT_TRUE(net.connect());
  ASSERT_TRUE(net.run_until([&] {
    return dc_has_event(net.a, DataChannelEventKind::Open, a_id) &&
           dc_has_event(net.b, DataChannelEventKind::Open, b_id);
  }));
  const auto info = net.b.stack->data_channel(b_id).value();
  EXPECT_EQ(info.stream, 7);
  EXPECT_FALSE(info.ordered);
  EXPECT_EQ(info.max_retransmits, 3);
  ASSERT_TRUE(net.a.stack->send_data_channel(a_id, false, dc_bytes("oob")));
  std::vector<DataChannelMessage> got;
  ASSERT_TRUE(net.run_until([&] {
    for (auto& m : dc_drain(net.b)) got.push_back(std::move(m));
    return !got.empty();
  }));
  EXPECT_EQ(got[0].channel_id, b_id);
  EXPECT_EQ(got[0].data, dc_bytes("oob"));
  // No DCEP: neither side was told of a channel it did not make.
  EXPECT_EQ(dc_events(net.a, DataChannelEventKind::Open).size(), 1u);
  // One Open event each, for the channel the side made itself. A channel announced by the peer
  // would have added a second.
  EXPECT_EQ(dc_events(net.b, DataChannelEventKind::Open).size(), 1u);
}

TEST_F(DataCall, PeerOpeningHundredChannelsGetsSixtyFourAndAudioGoesOn) {
  connect_with_channel();
  std::vector<std::uint16_t> ids;
  for (int i = 0; i < 100; ++i) {
    std::string label = "c";
    label += std::to_string(i);
    ids.push_back(net.b.stack->create_data_channel(label, {}).value());
  }
  auto open_ones = [&] {
    // A channel the stack no longer knows gives no info and counts as not open.
    return std::count_if(ids.begin(), ids.end(), [&](std::uint16_t id) {
      auto info = net.b.stack->data_channel(id);
      return info && info->ready_state == DataChannelState::Open;
    });
  };
  // Of b's 100 channels a takes 64, so 100 - 64 = 36 must be closed again on b.
  auto settled = [&] { return dc_events(net.b, DataChannelEventKind::Close).size() == 36u; };
  ASSERT_TRUE(net.run_until(settled));
  // The extra time lets any further opening or closing show up before the totals are checked.
  settle();
  EXPECT_EQ(open_ones(), 64);
  // a's own channel plus the 64 it took.
  EXPECT_EQ(dc_events(net.a, DataChannelEventKind::Open).size(), 65u);
  // a's own channel was open before the flood and does not count towards the 64, so it must still
  // carry data.
  ASSERT_TRUE(net.a.stack->send_data_channel(a_channel, true, dc_bytes("still here")));
  for (std::uint16_t i = 1; i <= 5; ++i) {
    ASSERT_TRUE(net.a.stack->write_rtp(a_sender, net.now, testing::opus_packet(1111, i)));
    net.advance(std::chrono::milliseconds(10));
    while (net.pass()) {
    }
  }
  settle();
  EXPECT_EQ(dc_rtp_count(net.b), 5u);
  auto got = dc_drain(net.b);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].data, dc_bytes("still here"));
}

TEST_F(DataCall, ReaderThatFallsBehindHoldsThePeerBackAndLosesNothing) {
  connect_with_channel();
  // 8 MiB from a while b reads nothing: b's queue must stop growing and a's
  // data must wait on a's side, then all of it arrives in order once b reads.
  constexpr std::size_t kMessages = 256, kSize = 32768;
  auto message_of = [](std::size_t i) {
    std::vector<std::uint8_t> m(kSize, static_cast<std::uint8_t>(i));
    // Byte 0 holds the high part of the index and the others the low part: message 5 is a 0
    // followed by fives. Each message differs from the rest, so a lost or swapped one is noticed.
    m[0] = static_cast<std::uint8_t>(i >> 8);
    return m;
  };
  for (std::size_t i = 0; i < kMessages; ++i)
    ASSERT_TRUE(net.a.stack->send_data_channel(a_channel, false, message_of(i)));
  // b is not drained during these two seconds, so its queue fills and the flow towards it has to
  // stop.
  net.run_until([] { return false; }, std::chrono::seconds(2));
  // What b took in while nobody read: its queue's cap, plus SCTP's receive
  // window and one read of the socket.
  auto first = dc_drain(net.b);
  std::size_t held = 0;
  for (const auto& m : first) held += m.data.size();
  EXPECT_GT(held, 0u);
  // 3 MiB is 96 of the 256 messages, so at least 160 of them must still be on their way or waiting
  // with a.
  EXPECT_LE(held, std::size_t{3} << 20);
  EXPECT_GT(net.a.stack->data_channel(a_channel)->buffered_amount, 0u);

  // These messages have already left b's queue, so they are kept as the start of the full
  // sequence. Taking them out is also what lets the flow resume.
  std::vector<DataChannelMessage> got = std::move(first);
  ASSERT_TRUE(net.run_until(
      [&] {
        for (auto& m : dc_drain(net.b)) got.push_back(std::move(m));
        return got.size() >= kMessages;
      },
      std::chrono::seconds(20)));
  // The wait accepts 256 or more; the exact count here also rules out duplicates.
  ASSERT_EQ(got.size(), kMessages);
  for (std::size_t i = 0; i < kMessages; ++i) ASSERT_EQ(got[i].data, message_of(i)) << i;
  EXPECT_EQ(net.a.stack->data_channel(a_channel)->buffered_amount, 0u);
}

TEST_F(DataCall, ClosingTheStackEndsTheAssociationAndThePeerHearsOfIt) {
  // Either the SCTP ABORT reaches the peer, or only DTLS's close_notify does.
  for (bool abort_lost : {false, true}) {
    SCOPED_TRACE(abort_lost ? "only close_notify arrives" : "the ABORT arrives");
    // New stacks without tracks: the offer carries the data channel alone.
    TwoStacks fresh;
    // The swap exchanges only the stacks; net keeps its other state. The replaced stacks are
    // destroyed with fresh at the end of the pass.
    std::swap(net.a.stack, fresh.a.stack);
    std::swap(net.b.stack, fresh.b.stack);
    // Events from the pass before would satisfy the waits for Open and Close at once, so both
    // records start empty.
    net.a.events.clear();
    net.b.events.clear();
    net.filter = nullptr;
    connect_with_channel();
    const auto b_sees_a = *dc_remote_open(net.b, std::nullopt);
    if (abort_lost) {
      // Returning false drops the datagram. SCTP travels as DTLS application data, record type 23,
      // so a's ABORT is lost while its alert, type 21, still passes. It is set only after
      // connecting, since the channel needs that same traffic to open.
      net.filter = [](bool from_a, const StackDatagram& d) {
        return !from_a || d.payload.empty() || d.payload[0] != 23;  // DTLS application data
      };
    }
    ASSERT_TRUE(net.a.stack->close());
    ASSERT_TRUE(net.run_until([&] { return dc_has_event(net.b, DataChannelEventKind::Close, b_sees_a); }));
    // The transport can still be queried after the end, and both sides must report it Closed
    // whichever signal reached b.
    EXPECT_EQ(net.b.stack->sctp_transport()->state, SctpTransportState::Closed);
    EXPECT_EQ(net.a.stack->sctp_transport()->state, SctpTransportState::Closed);
    auto r = net.a.stack->create_data_channel("after", {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "connection closed");
  }
}

}  // namespace
}  // namespace zelko::stack
