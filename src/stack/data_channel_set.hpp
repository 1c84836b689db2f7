#pragma once
// The data channels of one peer connection over its SCTP association: DCEP
// opening and acknowledging, stream ids by DTLS role, sending with buffered
// amounts, closing by stream reset, and the limits a hostile peer meets.
// Sans-I/O: channels can be made before the association starts; once DTLS is up,
// start() begins SCTP, and packets, timers, events and messages are polled.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "stack/data_channel_types.hpp"
#include "stack/sctp_association.hpp"
#include "wire/instant.hpp"

namespace zelko::stack {

struct DataChannelSetConfig {
  std::uint16_t local_port = 5000;
  // What our a=max-message-size says; 0 says any size.
  std::uint32_t local_max_message_size = 262144;
  std::uint16_t streams = 1024;
  // Channels the peer may hold open at once.
  std::size_t max_remote_channels = 64;
};

struct SctpStartParams {
  bool dtls_client = true;  // DTLS clients take even stream ids, servers odd ones
  std::uint16_t remote_port = 5000;
  std::uint32_t remote_max_message_size = 65536;  // the peer's a=max-message-size; 0: any size
};

// A channel as the application reads it.
struct DataChannelInfo {
  DataChannelId id = 0;
  std::optional<std::uint16_t> stream;
  std::string label;
  std::string protocol;
  bool ordered = true;
  bool negotiated = false;
  std::optional<std::uint16_t> max_packet_life_time;
  std::optional<std::uint16_t> max_retransmits;
  DataChannelState ready_state = DataChannelState::Connecting;
  std::uint32_t low_threshold = 0;
  std::uint32_t high_threshold = 0xFFFFFFFF;
  // Bytes accepted by send and not yet handed to SCTP.
  std::uint64_t buffered_amount = 0;
};

class DataChannelSet {
 public:
  explicit DataChannelSet(DataChannelSetConfig config = {});
  ~DataChannelSet();
  DataChannelSet(const DataChannelSet&) = delete;
  DataChannelSet& operator=(const DataChannelSet&) = delete;

  Result<DataChannelId> create_channel(std::string label, const DataChannelOptions& options);
  bool has_channel(DataChannelId id) const;
  // Null once the set has forgotten the channel.
  const DataChannelInfo* channel(DataChannelId id) const;
  Result<void> set_threshold(DataChannelId id, DataChannelThreshold which, std::uint32_t value);
  Result<void> send(DataChannelId id, bool is_string, std::span<const std::uint8_t> data);
  Result<void> close_channel(DataChannelId id);

  // Once DTLS is connected. Fails when already started.
  Result<void> start(const SctpStartParams& params, wire::Instant now);
  bool started() const { return association_ != nullptr; }
  // Ends the association and every channel at once.
  void close();

  void handle_dtls_data(std::span<const std::uint8_t> packet, wire::Instant now);
  std::optional<std::vector<std::uint8_t>> poll_dtls_data();
  std::optional<wire::Instant> poll_timeout() const;
  void handle_timeout(wire::Instant now);
  std::optional<DataChannelEvent> poll_event();
  std::optional<DataChannelMessageRecord> poll_message();
  // Back-pressure for a reader that has fallen behind: while held, the
  // association reads nothing more (its receive window closes); releasing
  // reads what waited.
  void hold_reads(bool hold);
  bool reads_held() const { return association_ && association_->reads_held(); }

  // The SCTP transport view.
  SctpTransportState state() const;
  // Largest message the peer takes (all ones: any size); none before start.
  std::optional<std::uint32_t> max_message_size() const;
  std::optional<std::uint16_t> max_channels() const;
  // Inbound messages past this are dropped and their channel closed.
  std::size_t max_inbound_message() const;

 private:
  struct Channel {
    DataChannelInfo info;
    bool remote_opened = false;
    bool awaiting_ack = false;
  };
  // A stream in use: by a channel, or by a refused open until its reset ends.
  struct StreamUse {
    std::optional<DataChannelId> channel;
    bool reset_wanted = false;
    bool reset_sent = false;
    bool out_reset = false;
    bool in_reset = false;
  };
  struct Outgoing {
    DataChannelId channel = 0;
    std::uint16_t stream = 0;
    std::uint32_t ppid = 0;
    std::vector<std::uint8_t> data;
    std::size_t offset = 0;
    std::size_t counted = 0;  // bytes still counted in the channel's buffered amount
    SctpSendOptions options;
  };

  Channel* find(DataChannelId id);
  Channel* on_stream(std::uint16_t stream);
  std::optional<std::uint16_t> free_stream() const;
  std::uint16_t stream_limit() const;
  void announce_open(Channel& c);
  void process_reads();
  void handle_message(SctpMessageIn& m);
  void handle_control(std::uint16_t stream, std::span<const std::uint8_t> bytes);
  void handle_reset(const SctpStreamsReset& r);
  void connected();
  void association_closed();
  void refuse_stream(std::uint16_t stream);
  void begin_close(Channel& c);
  void finish_close(Channel& c);
  // Closed channels are remembered, the oldest forgotten past a bound; never
  // while a loop walks the channels.
  void forget_old_closed();
  void release_stream_if_done(std::uint16_t stream);
  void enqueue(Channel& c, std::uint32_t ppid, std::vector<std::uint8_t> data, std::size_t counted);
  void flush_sends();
  void flush_resets();
  void reduce_buffered(DataChannelId id, std::size_t bytes);
  void after_io();

  DataChannelSetConfig config_;
  std::optional<SctpStartParams> params_;
  std::unique_ptr<SctpAssociation> association_;
  bool closed_ = false;
  bool in_send_ = false;
  DataChannelId next_id_ = 1;
  std::map<DataChannelId, Channel> channels_;
  std::map<std::uint16_t, StreamUse> streams_;
  std::deque<DataChannelId> closed_order_;
  std::deque<Outgoing> outgoing_;
  std::vector<std::vector<std::uint8_t>> early_packets_;
  std::deque<DataChannelEvent> events_;
  std::deque<DataChannelMessageRecord> messages_;
  std::optional<wire::Instant> last_refusal_log_;
  std::size_t unlogged_refusals_ = 0;
  wire::Instant now_{};
};

}  // namespace zelko::stack
