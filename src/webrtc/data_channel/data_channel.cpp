#include "webrtc/data_channel/data_channel.hpp"

namespace zelko::webrtc::data_channel {

DataChannel::~DataChannel() { shared_->data_channels.retire(id_); }

boost::asio::awaitable<std::optional<DataChannelEvent>> DataChannel::next_event() {
  auto event = co_await events_.recv();
  if (event && shared_->data_channel_events_pending.load()) shared_->data_channel_wake.notify();
  co_return event;
}

}  // namespace zelko::webrtc::data_channel
