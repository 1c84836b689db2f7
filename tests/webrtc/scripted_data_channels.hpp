/*
 * Implements the data-channel port without a network: calls read or change the shared StackScript,
 * so other ports built on the same script see the result. Whether an id is known depends on the
 * script's data_channels set alone, while channel_records holds the details and is filled in on
 * first use. Sending, setting a threshold and closing check the set first, then change the record
 * and note the call for the test to inspect.
 */
#pragma once
// The data-channel port over a script: channels the script knows, with records
// the test can read and change, refusing like the stack does.
#include <memory>
#include <span>
#include <string>

#include "stack_script.hpp"
#include "webrtc/peer_connection/stack_ports.hpp"

namespace zelko::webrtc::testing {

class ScriptedDataChannels final : public peer_connection::DataChannelPort {
 public:
  explicit ScriptedDataChannels(std::shared_ptr<StackScript> script) : s_(std::move(script)) {}

  Result<std::uint16_t> create_data_channel(std::string label, stack::RTCDataChannelInit options) override {
    // Ids run 0, 2, 4: with two channels known the next is 4. The id is new as long as the known
    // ids were handed out here and none was erased.
    const auto id = static_cast<std::uint16_t>(s_->data_channels.size() * 2);
    s_->data_channels.insert(id);
    // ready_state is not set below, so a record made here keeps the type's default state, unlike
    // one made by record(), which starts Open.
    auto& record = s_->channel_records[id];
    record.id = id;
    record.label = std::move(label);
    record.protocol = options.protocol;
    record.ordered = options.ordered.value_or(true);
    record.negotiated = options.negotiated.value_or(false);
    record.max_packet_life_time = options.max_packet_life_time;
    record.max_retransmits = options.max_retransmits;
    return id;
  }
  bool has_data_channel(std::uint16_t id) const override { return s_->data_channels.contains(id); }
  std::optional<stack::DataChannelInfo> data_channel(std::uint16_t id) const override {
    if (!has_data_channel(id)) return std::nullopt;
    return record(id);
  }
  // Like the stack: the refusals of its state, then the bytes counted as buffered.
  Result<void> send_data_channel(std::uint16_t id, bool is_string,
                                 std::span<const std::uint8_t> data) override {
    if (!has_data_channel(id)) return std::unexpected(Error("data channel closed"));
    auto& r = record(id);
    if (r.ready_state == stack::DataChannelState::Connecting)
      return std::unexpected(Error("data channel is not open yet"));
    // Checked before the bytes are counted, so a refused send leaves buffered_amount and
    // data_channel_sent as they were.
    if (s_->refuse_data_channel_send) return std::unexpected(*s_->refuse_data_channel_send);
    r.buffered_amount += data.size();
    s_->data_channel_sent.push_back({id, is_string, {data.begin(), data.end()}});
    return {};
  }
  Result<void> set_data_channel_threshold(std::uint16_t id, stack::DataChannelThreshold which,
                                          std::uint32_t value) override {
    if (!has_data_channel(id)) return std::unexpected(Error("data channel closed"));
    (which == stack::DataChannelThreshold::Low ? record(id).low_threshold : record(id).high_threshold) =
        value;
    s_->thresholds_set.emplace_back(id, which);
    return {};
  }
  Result<void> close_data_channel(std::uint16_t id) override {
    if (!has_data_channel(id)) return std::unexpected(Error("data channel closed"));
    // The id stays in the set, so the channel is still known afterwards and a second close
    // succeeds and is noted again.
    record(id).ready_state = stack::DataChannelState::Closed;
    s_->data_channels_closed.push_back(id);
    return {};
  }

 private:
  // Leaves an existing record alone and makes an Open one otherwise. It does not look at the set,
  // so callers check has_data_channel() first; without that, an unknown id would gain a record.
  stack::DataChannelInfo& record(std::uint16_t id) const {
    auto [it, made] = s_->channel_records.try_emplace(id);
    if (made) {
      it->second.id = id;
      it->second.ready_state = stack::DataChannelState::Open;
    }
    return it->second;
  }
  std::shared_ptr<StackScript> s_;
};

}  // namespace zelko::webrtc::testing
