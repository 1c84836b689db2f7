/*
 * Gives the application a handle to one data channel, which is known by its id and lives in the
 * connection's shared stack. Every property is looked up there at the time of the call, and a
 * channel the stack no longer knows answers with the closed error. Calls that change something go
 * through with_stack first and, once that succeeded, await notify_write_once. Sending comes in two
 * manners: send and send_text refuse at once when the buffer is full, while the _when_ready forms
 * wait until it is below the limit. Events arrive by a separate receiver.
 */
#include "webrtc/data_channel/data_channel.hpp"

#include <boost/asio/this_coro.hpp>
#include <functional>
#include <limits>

#include "base/select.hpp"

namespace zelko::webrtc::data_channel {

namespace {

// The longest a waiting sender sleeps before it looks at the buffered amount again, even if no
// progress was signalled.
constexpr auto kLimitRecheck = std::chrono::milliseconds(50);

Error channel_closed() { return Error(std::string(kDataChannelClosed)); }

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

// Retires the id with the handle, so a handle must live as long as its channel is wanted.
DataChannel::~DataChannel() { shared_->data_channels.retire(id_); }

// The common path of all getters: fetches the channel's info inside with_stack and applies `f` to
// it afterwards. The result is a picture of that moment, and two getters in a row may see
// different states.
template <class F>
auto DataChannel::read(F&& f) const -> Result<std::invoke_result_t<F, const stack::DataChannelInfo&>> {
  auto info =
      shared_->with_stack([this](peer_connection::DataChannelPort& s) { return s.data_channel(id_); });
  if (!info) return std::unexpected(channel_closed());
  return f(*info);
}

Result<std::string> DataChannel::label() const {
  return read([](const stack::DataChannelInfo& i) { return i.label; });
}
Result<bool> DataChannel::ordered() const {
  return read([](const stack::DataChannelInfo& i) { return i.ordered; });
}
Result<std::optional<std::uint16_t>> DataChannel::max_packet_life_time() const {
  return read([](const stack::DataChannelInfo& i) { return i.max_packet_life_time; });
}
Result<std::optional<std::uint16_t>> DataChannel::max_retransmits() const {
  return read([](const stack::DataChannelInfo& i) { return i.max_retransmits; });
}
Result<std::string> DataChannel::protocol() const {
  return read([](const stack::DataChannelInfo& i) { return i.protocol; });
}
Result<bool> DataChannel::negotiated() const {
  return read([](const stack::DataChannelInfo& i) { return i.negotiated; });
}
Result<stack::DataChannelState> DataChannel::ready_state() const {
  return read([](const stack::DataChannelInfo& i) { return i.ready_state; });
}
Result<std::uint32_t> DataChannel::second_threshold() const {
  // The second threshold is the stack's high one and the first its low one; set_second_threshold
  // and set_first_threshold keep the same pairing.
  return read([](const stack::DataChannelInfo& i) { return i.high_threshold; });
}
Result<std::uint32_t> DataChannel::first_threshold() const {
  return read([](const stack::DataChannelInfo& i) { return i.low_threshold; });
}
Result<std::uint64_t> DataChannel::buffered_amount() const {
  return read([](const stack::DataChannelInfo& i) { return i.buffered_amount; });
}

boost::asio::awaitable<Result<void>> DataChannel::set_second_threshold(std::uint32_t value) {
  return set_threshold(stack::DataChannelThreshold::High, value);
}
boost::asio::awaitable<Result<void>> DataChannel::set_first_threshold(std::uint32_t value) {
  return set_threshold(stack::DataChannelThreshold::Low, value);
}

boost::asio::awaitable<Result<void>> DataChannel::set_threshold(stack::DataChannelThreshold which,
                                                                std::uint32_t value) {
  auto set = shared_->with_stack([&](peer_connection::DataChannelPort& s) -> Result<void> {
    // Asked first so that a missing channel gives the same closed error as the getters, and not
    // whatever the stack would answer.
    if (!s.has_data_channel(id_)) return std::unexpected(channel_closed());
    return s.set_data_channel_threshold(id_, which, value);
  });
  if (!set) co_return set;
  // Reached just after the stack took the change; a failed call returns above and wakes nobody.
  co_await shared_->notify_write_once();
  co_return Result<void>{};
}

// Looks up the channel, checks the limit and sends within a single with_stack call, so the amount
// checked is the one this message is added to. `check_limit` is false for callers that have
// already waited for room.
Result<void> DataChannel::hand_to_stack(bool is_string, std::span<const std::uint8_t> data,
                                        bool check_limit) {
  // The stack counts what it accepts, text and binary alike, in the buffered amount.
  return shared_->with_stack([&](peer_connection::DataChannelPort& s) -> Result<void> {
    auto info = s.data_channel(id_);
    if (!info) return std::unexpected(channel_closed());
    // An empty buffer takes any message, even one larger than the whole limit; otherwise such a
    // message could never be sent this way.
    if (check_limit && info->buffered_amount != 0) {
      const auto max = std::numeric_limits<std::uint64_t>::max();
      const std::uint64_t size = data.size();
      // The sum stops at the largest value instead of wrapping round to a small one that would
      // pass the check.
      const auto total = size > max - info->buffered_amount ? max : info->buffered_amount + size;
      // Reaching the limit exactly is allowed: with a limit of 1000 and 600 buffered, 400 bytes go
      // and 401 are refused.
      if (total > shared_->data_channel_buffer_limit)
        return std::unexpected(Error(std::string(kSendBufferFull)));
    }
    return s.send_data_channel(id_, is_string, data);
  });
}

// The span is not copied here, and the coroutine starts when it is awaited, so the caller's bytes
// must stay valid until then.
boost::asio::awaitable<Result<void>> DataChannel::send(std::span<const std::uint8_t> data) {
  if (shared_->closed.load()) co_return std::unexpected(channel_closed());
  if (auto sent = hand_to_stack(false, data, true); !sent) co_return sent;
  co_await shared_->notify_write_once();
  co_return Result<void>{};
}

boost::asio::awaitable<Result<void>> DataChannel::send_text(std::string_view text) {
  if (shared_->closed.load()) co_return std::unexpected(channel_closed());
  if (auto sent = hand_to_stack(true, bytes_of(text), true); !sent) co_return sent;
  co_await shared_->notify_write_once();
  co_return Result<void>{};
}

boost::asio::awaitable<Result<void>> DataChannel::send_when_ready(std::span<const std::uint8_t> data) {
  if (auto ready = co_await wait_below_limit(); !ready) co_return ready;
  // The size is not checked again: below the limit a message goes in whole, so the buffer may end
  // above the limit by that message, or by more when several waiters are let through together.
  if (auto sent = hand_to_stack(false, data, false); !sent) co_return sent;
  co_await shared_->notify_write_once();
  co_return Result<void>{};
}

boost::asio::awaitable<Result<void>> DataChannel::send_text_when_ready(std::string_view text) {
  if (auto ready = co_await wait_below_limit(); !ready) co_return ready;
  if (auto sent = hand_to_stack(true, bytes_of(text), false); !sent) co_return sent;
  co_await shared_->notify_write_once();
  co_return Result<void>{};
}

// Returns once the buffered amount is strictly below the limit; a buffer exactly at it keeps
// waiting. It reserves nothing, so another sender may fill the room before the caller hands over
// its message.
boost::asio::awaitable<Result<void>> DataChannel::wait_below_limit() {
  if (shared_->closed.load()) co_return std::unexpected(channel_closed());
  const auto limit = shared_->data_channel_buffer_limit;
  // The largest value means no limit, so there is nothing to wait for.
  if (limit == std::numeric_limits<std::uint64_t>::max()) co_return Result<void>{};
  auto ex = co_await boost::asio::this_coro::executor;
  Select select;
  Alarm alarm(ex, select.bell());
  for (;;) {
    // Looked at in every round, so a sender already waiting ends with the closed error when the
    // connection closes.
    if (shared_->closed.load()) co_return std::unexpected(channel_closed());
    // Listening before the look: progress made after it still wakes us.
    auto progress = shared_->progress.listen(select.bell());
    auto amount = buffered_amount();
    if (!amount) co_return std::unexpected(amount.error());
    if (*amount < limit) co_return Result<void>{};
    // Bounds the sleep, so a change that comes without a progress signal, such as a close, is
    // noticed too.
    alarm.arm_after(kLimitRecheck);
    const std::function<bool()> branches[] = {[&] { return progress.fired(); },
                                              [&] { return alarm.ready(); }};
    co_await select.ready(branches);
    // The alarm is shared by all rounds; it is stopped here so that the old time does not carry
    // into the next one.
    alarm.disarm();
  }
}

boost::asio::awaitable<std::optional<DataChannelEvent>> DataChannel::next_event() {
  std::optional<DataChannelEvent> event;
  {
    // The lock is held while waiting, so several callers take turns and each event goes to one of
    // them. The block ends before the wake below, which therefore runs without the lock.
    auto receiver = co_await events_.lock();
    event = co_await receiver->recv();
  }
  // Wakes the other side when events are still pending, now that one has been taken out; an ended
  // receiver gives no event and wakes nobody.
  if (event && shared_->data_channel_events_pending.load()) shared_->data_channel_wake.notify();
  co_return event;
}

boost::asio::awaitable<Result<void>> DataChannel::close() {
  auto closed = shared_->with_stack([this](peer_connection::DataChannelPort& s) -> Result<void> {
    // Closing a channel the stack has already dropped is reported as the closed error, not as
    // success.
    if (!s.has_data_channel(id_)) return std::unexpected(channel_closed());
    return s.close_data_channel(id_);
  });
  if (!closed) co_return closed;
  co_await shared_->notify_write_once();
  co_return Result<void>{};
}

}  // namespace zelko::webrtc::data_channel
