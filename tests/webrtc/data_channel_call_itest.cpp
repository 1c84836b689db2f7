// Data channels between two peer connections in one process on loopback, over
// the real stack, DTLS and SCTP: a channel opened from each side carries text,
// binary, empty and large messages; the buffered-amount events fire as SCTP's
// buffer fills and drains; a buffer limit paces send_when_ready; either side
// closes its channel.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "loopback_pair.hpp"

namespace zelko::webrtc::testing {
namespace {

using data_channel::DataChannelEvent;
using data_channel::DataChannelPtr;
using stack::DataChannelEventKind;

// Turns a result into text so that a failed comparison prints the error itself instead of a bare
// false.
std::string dcc_error_of(const auto& result) { return result ? "ok" : result.error().text(); }

// Byte i is seed + 7 * i, kept to 8 bits: seed 3 gives 3, 10, 17 and so on, reaching 255 at i = 36
// and wrapping to 6 at i = 37. As 7 is odd, the bytes repeat only after 256, so data shifted by
// less than that does not match.
std::vector<std::uint8_t> dcc_pattern(std::size_t size, std::uint8_t seed) {
  std::vector<std::uint8_t> out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 7);
  return out;
}

// Each of the two channels has two handles, one per end, and each handle has an inbox that
// collects its events. None of them is set until open_both has reached that channel, so a test
// must stop when it returns false.
struct ChannelPair : CallPair {
  DataChannelPtr from_a, from_b;  // as their openers hold them
  DataChannelPtr at_b, at_a;      // as the far side was handed them
  std::shared_ptr<ChannelInbox> from_a_in, from_b_in, at_b_in, at_a_in;

  // Connected with "from-a" negotiated in the offer, then "from-b" opened over
  // the running association.
  asio::awaitable<bool> open_both() {
    if (!co_await start(a, "mic-for-2", 1111) || !co_await start(b, "mic-for-1", 2222)) co_return false;
    const stack::RTCDataChannelInit reliable;
    auto made = co_await a.pc->create_data_channel("from-a", reliable);
    EXPECT_TRUE(made) << dcc_error_of(made);
    // The checks use EXPECT with an explicit co_return, because the ASSERT macros contain a plain
    // return, which a coroutine does not allow.
    if (!made) co_return false;
    from_a = *made;
    from_a_in = read_channel(io, from_a);
    // The channel has to exist before this negotiation, since an offer gets its data section only
    // once a channel was created. The association set up here is what from-b uses later without an
    // offer of its own.
    if (!co_await negotiate(std::nullopt)) co_return false;
    EXPECT_TRUE(co_await connected(10s));
    EXPECT_TRUE(co_await call_until([&] { return b.handler->channels.size() == 1; }, 10s))
        << "the far side is told of the channel";
    // The failed expectation above does not stop the coroutine, so the size is checked again
    // before element 0 is read.
    if (b.handler->channels.size() != 1) co_return false;
    at_b = b.handler->channels[0];
    at_b_in = read_channel(io, at_b);
    EXPECT_EQ(*at_b->label(), "from-a");

    made = co_await b.pc->create_data_channel("from-b", reliable);
    EXPECT_TRUE(made) << dcc_error_of(made);
    if (!made) co_return false;
    from_b = *made;
    from_b_in = read_channel(io, from_b);
    EXPECT_TRUE(co_await call_until([&] { return a.handler->channels.size() == 1; }, 10s))
        << "no new negotiation is needed for a second channel";
    if (a.handler->channels.size() != 1) co_return false;
    at_a = a.handler->channels[0];
    at_a_in = read_channel(io, at_a);
    EXPECT_EQ(*at_a->label(), "from-b");
    EXPECT_TRUE(co_await call_until(
        [&] {
          return from_a_in->count(DataChannelEventKind::Open) && from_b_in->count(DataChannelEventKind::Open);
        },
        10s))
        << "each opener sees its channel open";
    co_return true;
  }

  asio::awaitable<void> close_all() {
    co_await a.pc->close();
    co_await b.pc->close();
  }
};

TEST_F(ChannelPair, AChannelFromEachSideCarriesTextBinaryEmptyAndLargeMessages) {
  struct Message {
    bool text;
    std::vector<std::uint8_t> bytes;
  };
  // Text and binary must keep their kind on the way, also when they are empty: an empty message
  // has to arrive as a message and not vanish.
  const std::vector<Message> table = {
      {true, {'h', 'e', 'l', 'l', 'o'}},     {false, {0, 1, 2, 255}}, {true, {}}, {false, {}},
      {false, dcc_pattern(200000, 3)},        // many SCTP chunks, under the 256 KiB a peer may send
      {true, {0xc3, 0xa9, 't', 0xc3, 0xa9}},  // "été" in UTF-8
  };
  // The lambda is a temporary that lives until run_to_end returns, so the coroutine can use its
  // reference captures all the way through. Starting it detached from here would leave them
  // dangling.
  run_to_end(io, [&]() -> asio::awaitable<void> {
    if (!co_await open_both()) co_return;
    EXPECT_EQ(at_b_in->events.front().state_kind(), DataChannelEventKind::Open) << "open comes first";
    // The same table runs from a to b over the first channel, then from b to a over the second.
    for (auto [channel, inbox] : {std::pair{from_a, at_b_in}, std::pair{from_b, at_a_in}}) {
      for (const auto& m : table) {
        Result<void> sent;
        if (m.text) {
          sent = co_await channel->send_text(std::string(m.bytes.begin(), m.bytes.end()));
        } else {
          sent = co_await channel->send(m.bytes);
        }
        EXPECT_EQ(dcc_error_of(sent), "ok");
      }
      // Waiting for at least the table's size lets a surplus message end the wait too. The exact
      // count below then catches it.
      EXPECT_TRUE(co_await call_until([&] { return inbox->messages().size() >= table.size(); }, 10s));
      const auto got = inbox->messages();
      EXPECT_EQ(got.size(), table.size()) << *channel->label();
      // The smaller size keeps the index in range when messages are missing, as the count check
      // above does not end the test.
      for (std::size_t i = 0; i < std::min(got.size(), table.size()); ++i) {
        EXPECT_EQ(got[i].is_text(), table[i].text) << i;
        EXPECT_EQ(got[i].payload, table[i].bytes) << i;
      }
    }
    auto sctp = a.pc->sctp();
    EXPECT_TRUE(sctp);
    if (sctp) {
      EXPECT_EQ(*(*sctp)->state(), stack::SctpTransportState::Connected);
      EXPECT_TRUE((*sctp)->max_message_size().has_value());
      // max_channels gives a result that holds an optional. value_or turns an error into an absent
      // value, so either one fails this check.
      EXPECT_TRUE((*sctp)->max_channels().value_or(std::nullopt).has_value());
      EXPECT_EQ(*(*sctp)->transport().state(), stack::RTCDtlsTransportState::Connected);
    }
    co_await close_all();
  }());
}

TEST_F(ChannelPair, BufferedAmountEventsFireAsSctpsBufferFillsAndDrains) {
  run_to_end(io, [&]() -> asio::awaitable<void> {
    if (!co_await open_both()) co_return;
    EXPECT_TRUE(co_await from_a->set_first_threshold(100000));
    // The loop below sends 40 * 65536 = 2621440 bytes, well past this threshold, and the drain to
    // 0 later passes the lower one of 100000.
    EXPECT_TRUE(co_await from_a->set_second_threshold(1500000));
    // Sent in one go, with no pass of the Driver between: SCTP's buffer fills
    // and the rest stays counted with the channel.
    const auto chunk = dcc_pattern(65536, 9);
    for (int i = 0; i < 40; ++i) EXPECT_TRUE(co_await from_a->send(chunk));
    EXPECT_GT(*from_a->buffered_amount(), 1500000u);
    EXPECT_TRUE(co_await call_until([&] { return at_b_in->messages().size() == 40; }, 10s));
    EXPECT_TRUE(
        co_await call_until([&] { return from_a_in->count(DataChannelEventKind::BufferedAmountLow); }, 10s));
    EXPECT_EQ(*from_a->buffered_amount(), 0u);
    // One event for each threshold, although 40 messages went through, shows that it fires on the
    // crossing and not for each message.
    EXPECT_EQ(from_a_in->count(DataChannelEventKind::BufferedAmountHigh), 1u);
    EXPECT_EQ(from_a_in->count(DataChannelEventKind::BufferedAmountLow), 1u);
    for (const auto& m : at_b_in->messages()) EXPECT_EQ(m.payload, chunk);
    co_await close_all();
  }());
}

TEST_F(ChannelPair, ABufferLimitPacesSendWhenReadyAndLosesNothing) {
  constexpr std::uint64_t kLimit = 256 * 1024;
  data_channel_buffer_limit = kLimit;
  run_to_end(io, [&]() -> asio::awaitable<void> {
    if (!co_await open_both()) co_return;
    std::uint64_t most = 0;
    bool refused = false;
    // 64 chunks of 64 KiB make 4 MiB, sixteen times the limit, so the sender has to wait for the
    // buffer to drain on the way.
    for (int i = 0; i < 64; ++i) {
      const auto chunk = dcc_pattern(65536, static_cast<std::uint8_t>(i));
      EXPECT_EQ(dcc_error_of(co_await from_a->send_when_ready(chunk)), "ok");
      const auto amount = *from_a->buffered_amount();
      most = std::max(most, amount);
      // Past the limit a plain send is refused and leaves nothing behind.
      if (amount >= kLimit && !refused) {
        // This chunk must not be queued: the far side is expected to hold exactly 64 messages at
        // the end, and the amount has to read the same before and after. The flag limits the probe
        // to one try.
        EXPECT_EQ(dcc_error_of(co_await from_a->send(chunk)), "data channel send buffer full");
        EXPECT_EQ(*from_a->buffered_amount(), amount);
        refused = true;
      }
    }
    EXPECT_TRUE(refused) << "SCTP's own buffer filled and the limit was reached";
    // send_when_ready waits only for the amount to drop below the limit and then sends the whole
    // chunk, so the limit may be passed by less than one chunk: at most 262143 + 65536 = 327679.
    EXPECT_LT(most, kLimit + 65536) << "each send waited until the amount was below the limit";
    EXPECT_TRUE(co_await call_until([&] { return at_b_in->messages().size() == 64; }, 10s));
    const auto got = at_b_in->messages();
    // The seed of each chunk is its index, so a swapped or repeated chunk shows up as a wrong
    // payload.
    for (std::size_t i = 0; i < got.size(); ++i)
      EXPECT_EQ(got[i].payload, dcc_pattern(65536, static_cast<std::uint8_t>(i))) << "in order, " << i;
    co_await close_all();
  }());
}

TEST_F(ChannelPair, EitherSideClosesItsChannelAndBothEndsSeeItClosed) {
  run_to_end(io, [&]() -> asio::awaitable<void> {
    if (!co_await open_both()) co_return;
    // The opener closes one channel, the far side the other.
    EXPECT_EQ(dcc_error_of(co_await from_a->close()), "ok");
    // Both closes are made on a's connection, which opened from_a and was handed at_a. Each
    // channel is therefore closed from one end only, and the other end has to learn of it over the
    // association.
    EXPECT_EQ(dcc_error_of(co_await at_a->close()), "ok");
    EXPECT_TRUE(co_await call_until(
        [&] {
          return from_a_in->count(DataChannelEventKind::Close) &&
                 at_b_in->count(DataChannelEventKind::Close) &&
                 from_b_in->count(DataChannelEventKind::Close) && at_a_in->count(DataChannelEventKind::Close);
        },
        10s))
        << "every end of both channels hears the close";
    for (const auto& channel : {from_a, at_b, from_b, at_a}) {
      // The read may fail here instead of giving a state, and both outcomes are accepted. What
      // must hold for all four handles is that a late send is refused with the same text.
      auto state = channel->ready_state();
      if (state) {
        EXPECT_EQ(*state, stack::DataChannelState::Closed);
      }
      EXPECT_EQ(dcc_error_of(co_await channel->send_text("late")), "data channel closed");
    }
    co_await close_all();
    EXPECT_TRUE(co_await call_until([&] { return from_a_in->ended && at_b_in->ended; }, 10s))
        << "closing the connection ends every queue";
  }());
}

}  // namespace
}  // namespace zelko::webrtc::testing
