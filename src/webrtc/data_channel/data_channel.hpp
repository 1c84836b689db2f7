#pragma once
// The application's handle on one data channel: its event queue (messages and
// the stack's state events, filled by the Driver without waiting). Dropping
// the handle unregisters the queue, and the channel's later events are dropped.
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>

#include "webrtc/peer_connection/shared.hpp"

namespace zelko::webrtc::data_channel {

class DataChannel {
 public:
  DataChannel(peer_connection::SharedPtr shared, Receiver<DataChannelEvent> events, DataChannelId id)
      : shared_(std::move(shared)), events_(std::move(events)), id_(id) {}
  ~DataChannel();
  DataChannel(const DataChannel&) = delete;
  DataChannel& operator=(const DataChannel&) = delete;

  DataChannelId id() const { return id_; }
  // The next event; none once the queue has ended. Taking one wakes the
  // Driver when it holds events back for lack of room.
  boost::asio::awaitable<std::optional<DataChannelEvent>> next_event();

 private:
  peer_connection::SharedPtr shared_;
  Receiver<DataChannelEvent> events_;
  DataChannelId id_;
};

using DataChannelPtr = std::shared_ptr<DataChannel>;

}  // namespace zelko::webrtc::data_channel
