#pragma once
// One SCTP association carried in DTLS application data. Sans-I/O: packets come
// in through handle_dtls_data and go out through poll_dtls_data, time is handed
// in, and what the association reads (whole messages, state news) is polled.
// Both ends initiate; SCTP settles the collision.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "stack/sctp_library.hpp"
#include "wire/instant.hpp"

struct socket;

namespace zelko::stack {

enum class SctpState : std::uint8_t { Connecting = 0, Connected = 1, Closed = 2 };

struct SctpAssociationConfig {
  std::uint16_t local_port = 5000;
  std::uint16_t remote_port = 5000;
  // Streams we ask for in each direction; the association has the smaller of
  // both ends' numbers.
  std::uint16_t streams = 1024;
  // Inbound messages past this are dropped whole and reported as oversized.
  std::size_t max_inbound_message = 262144;
};

enum class SctpReliability : std::uint8_t { Reliable, MaxRetransmits, MaxLifetime };

struct SctpSendOptions {
  bool unordered = false;
  SctpReliability reliability = SctpReliability::Reliable;
  std::uint32_t reliability_value = 0;  // retransmits or milliseconds
  bool end_of_message = true;           // false: more pieces of this message follow
};

// What the association reads.
struct SctpMessageIn {
  std::uint16_t stream = 0;
  std::uint32_t ppid = 0;
  std::vector<std::uint8_t> data;
};
struct SctpOversized {
  std::uint16_t stream;
};
struct SctpConnected {
  std::uint16_t inbound_streams;
  std::uint16_t outbound_streams;
};
struct SctpClosed {};
struct SctpStreamsChanged {
  std::uint16_t inbound_streams;
  std::uint16_t outbound_streams;
};
// incoming: the peer reset these streams towards us; otherwise our own reset
// request for them ended (failed: refused or failed).
struct SctpStreamsReset {
  bool incoming = false;
  bool failed = false;
  std::vector<std::uint16_t> streams;
};
using SctpRead = std::variant<SctpMessageIn, SctpOversized, SctpConnected, SctpClosed, SctpStreamsChanged,
                              SctpStreamsReset>;

class SctpAssociation {
 public:
  // Starts the association: the INIT is waiting in poll_dtls_data afterwards.
  static Result<std::unique_ptr<SctpAssociation>> connect(const SctpAssociationConfig& config,
                                                          wire::Instant now);
  ~SctpAssociation();
  SctpAssociation(const SctpAssociation&) = delete;
  SctpAssociation& operator=(const SctpAssociation&) = delete;

  void handle_dtls_data(std::span<const std::uint8_t> packet, wire::Instant now);
  std::optional<std::vector<std::uint8_t>> poll_dtls_data();
  std::optional<wire::Instant> poll_timeout() const;
  void handle_timeout(wire::Instant now);
  // Everything read since the last call, oldest first.
  std::deque<SctpRead> take_reads();

  // Hands (a piece of) a message to SCTP: the bytes taken, all or nothing;
  // 0 when there is no room now.
  Result<std::size_t> send(std::uint16_t stream, std::uint32_t ppid, std::span<const std::uint8_t> data,
                           const SctpSendOptions& options);
  // Asks the peer to reset our outgoing side of these streams (never empty).
  // False when a reset is still under way: ask again after it ends.
  Result<bool> reset_outgoing(std::span<const std::uint16_t> streams);
  // Ends the association at once (an ABORT waits in poll_dtls_data).
  void close();
  // While held, nothing more is read off the socket: its receive window fills,
  // so the peer stops sending until the hold ends and the waiting data is read.
  void hold_reads(bool hold);
  bool reads_held() const { return reads_held_; }

  SctpState state() const { return state_; }
  std::uint16_t inbound_streams() const { return inbound_streams_; }
  std::uint16_t outbound_streams() const { return outbound_streams_; }

 private:
  struct Partial {
    std::uint32_t ppid = 0;
    std::vector<std::uint8_t> data;
    bool oversized = false;
  };
  struct SocketCloser {
    void operator()(struct socket* s) const;
  };

  SctpAssociation(const SctpAssociationConfig& config, wire::Instant now);
  Result<void> open(sctp_library::Guard& guard);
  void drain_socket(sctp_library::Guard& guard);
  void handle_notification(std::span<const std::uint8_t> bytes);
  void take_data(std::uint16_t stream, std::uint32_t ppid, std::span<const std::uint8_t> bytes, bool end);
  void touch(wire::Instant now);

  SctpAssociationConfig config_;
  SctpOutbox outbox_;
  void* token_ = nullptr;
  std::unique_ptr<struct socket, SocketCloser> socket_;
  SctpState state_ = SctpState::Connecting;
  bool reads_held_ = false;
  std::uint16_t inbound_streams_ = 0;
  std::uint16_t outbound_streams_ = 0;
  std::deque<SctpRead> reads_;
  std::map<std::uint16_t, Partial> partials_;
  std::vector<std::uint8_t> recv_buffer_;
  wire::Instant last_now_;
  wire::Instant last_activity_;
};

}  // namespace zelko::stack
