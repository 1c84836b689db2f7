#pragma once
// The stack's data channels: SCTP over the connected DTLS once an application
// section is negotiated, the stack's 16-bit ids for the set's channels and the
// bounded queue of received messages. Its own state only: DTLS, the clock and
// the event queue are handed in by the stack.
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/error.hpp"
#include "stack/data_channel.hpp"
#include "stack/data_channel_set.hpp"
#include "stack/data_channel_types.hpp"
#include "stack/dtls.hpp"
#include "stack/event.hpp"
#include "stack/stack.hpp"

namespace zelko::stack {

class DataChannels {
 public:
  DataChannels();

  // The first call after a channel was made answers true: the offer then asks
  // for an application section.
  bool want_application();
  bool wanted() const { return wanted_; }
  // The peer's SCTP port and message size, from the negotiated section.
  void set_negotiated(SctpStartParams params) { sctp_ = params; }
  bool negotiated() const { return sctp_.has_value(); }
  std::optional<SctpTransportView> view(bool closed) const;
  std::uint32_t opened() const { return opened_; }
  std::uint32_t closed() const { return closed_; }

  // SCTP starts once negotiated and DTLS is connected.
  void maybe_start(Instant now, DtlsEndpoint& dtls, bool closed, std::deque<StackEvent>& events);
  // DTLS application data to the association and its packets back, then its
  // news; the caller sends what DTLS then holds.
  void pump(Instant now, DtlsEndpoint& dtls, bool closed, std::deque<StackEvent>& events);
  std::optional<Instant> poll_timeout() const { return set_->poll_timeout(); }
  void handle_timeout(Instant now);
  // The association's ABORT onto DTLS while it is still connected.
  void close(DtlsEndpoint& dtls);

  // The caller pumps after each of these.
  Result<std::uint16_t> create(std::string label, const RTCDataChannelInit& init);
  bool has_channel(std::uint16_t channel_id) const { return long_id(channel_id).has_value(); }
  std::optional<DataChannelInfo> info(std::uint16_t channel_id) const;
  Result<void> send(std::uint16_t channel_id, bool is_string, std::span<const std::uint8_t> data);
  Result<void> set_threshold(std::uint16_t channel_id, DataChannelThreshold which, std::uint32_t value);
  Result<void> close_channel(std::uint16_t channel_id);

  std::optional<DataChannelMessage> poll_message();
  // Reads were held for a full queue that is now down to half: pump to resume.
  bool can_resume_reads() const;
  void clear_messages();

 private:
  std::optional<std::uint16_t> short_id(DataChannelId id);
  std::optional<DataChannelId> long_id(std::uint16_t id) const;

  std::unique_ptr<DataChannelSet> set_;
  bool wanted_ = false;                                 // a channel was made: offer the section
  std::optional<SctpStartParams> sctp_;                 // negotiated: the peer's port and size
  std::map<std::uint16_t, DataChannelId> channel_ids_;  // the stack's id -> the set's
  std::map<DataChannelId, std::uint16_t> short_ids_;
  std::uint16_t next_short_id_ = 1;
  std::uint32_t opened_ = 0, closed_ = 0;
  std::deque<DataChannelMessage> messages_;
  std::size_t message_bytes_ = 0;  // its payloads, each with a fixed overhead
};

}  // namespace zelko::stack
