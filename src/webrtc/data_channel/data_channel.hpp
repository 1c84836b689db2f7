#pragma once
// The application's handle on one data channel. Reads copy the channel's
// record out of the stack under its lock; sends, threshold changes and close
// act on the stack and then wake the Driver, which carries the result out.
// Events (messages and the stack's state events) come from a queue the Driver
// fills without waiting. Dropping the handle unregisters the queue, and the
// channel's later events are dropped.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "webrtc/peer_connection/shared.hpp"
#include "webrtc/runtime/primitives.hpp"

namespace zelko::webrtc::data_channel {

inline constexpr std::string_view kDataChannelClosed = "data channel closed";
inline constexpr std::string_view kSendBufferFull = "data channel send buffer full";

class DataChannel {
 public:
  DataChannel(peer_connection::SharedPtr shared, Receiver<DataChannelEvent> events, DataChannelId id)
      : shared_(std::move(shared)), events_(std::move(events)), id_(id) {}
  ~DataChannel();
  DataChannel(const DataChannel&) = delete;
  DataChannel& operator=(const DataChannel&) = delete;

  // Reads: "data channel closed" once the stack has forgotten the channel.
  Result<std::string> label() const;
  Result<bool> ordered() const;
  Result<std::optional<std::uint16_t>> max_packet_life_time() const;
  Result<std::optional<std::uint16_t>> max_retransmits() const;
  Result<std::string> protocol() const;
  Result<bool> negotiated() const;
  DataChannelId id() const { return id_; }
  Result<stack::DataChannelState> ready_state() const;
  // The second threshold governs the buffered-amount-high event, the first the low one.
  Result<std::uint32_t> second_threshold() const;
  boost::asio::awaitable<Result<void>> set_second_threshold(std::uint32_t value);
  Result<std::uint32_t> first_threshold() const;
  boost::asio::awaitable<Result<void>> set_first_threshold(std::uint32_t value);
  // Bytes accepted by a send and not yet taken by SCTP.
  Result<std::uint64_t> buffered_amount() const;

  // Waits until the buffered amount is below the connection's limit, then sends.
  boost::asio::awaitable<Result<void>> send_when_ready(std::span<const std::uint8_t> data);
  boost::asio::awaitable<Result<void>> send_text_when_ready(std::string_view text);
  // Looks again whenever the Driver has made progress, and at least every 50 ms.
  boost::asio::awaitable<Result<void>> wait_below_limit();
  // At once; "data channel send buffer full" when something is buffered and
  // the message would take the amount past the limit (with nothing buffered
  // a message of any size goes).
  boost::asio::awaitable<Result<void>> send(std::span<const std::uint8_t> data);
  boost::asio::awaitable<Result<void>> send_text(std::string_view text);

  // The next event; none once the queue has ended. Taking one wakes the
  // Driver when it holds events back for lack of room. Concurrent calls take
  // events one after another.
  boost::asio::awaitable<std::optional<DataChannelEvent>> next_event();

  // Resets the channel's stream; the close event follows once both sides are done.
  boost::asio::awaitable<Result<void>> close();

 private:
  template <class F>
  auto read(F&& f) const -> Result<std::invoke_result_t<F, const stack::DataChannelInfo&>>;
  Result<void> hand_to_stack(bool is_string, std::span<const std::uint8_t> data, bool check_limit);
  boost::asio::awaitable<Result<void>> set_threshold(stack::DataChannelThreshold which, std::uint32_t value);

  peer_connection::SharedPtr shared_;
  runtime::Mutex<Receiver<DataChannelEvent>> events_;
  DataChannelId id_;
};

using DataChannelPtr = std::shared_ptr<DataChannel>;

}  // namespace zelko::webrtc::data_channel
