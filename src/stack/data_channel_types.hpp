#pragma once
// The records of data channels as the peer-connection layer sees them.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zelko::stack {

// Channel identifiers of the stack; not SCTP stream ids (a channel made before
// the DTLS role is known has none yet).
using DataChannelId = std::uint64_t;

enum class DataChannelState : std::uint8_t { Connecting = 0, Open = 1, Closing = 2, Closed = 3 };

// Event kinds in the stack's numbering (the peer-connection layer passes them
// through by number).
enum class DataChannelEventKind : std::uint8_t {
  Open = 0,
  Close = 1,
  BufferedAmountLow = 2,
  BufferedAmountHigh = 3
};

// Threshold kinds: the first governs the low event, the second the high one.
enum class DataChannelThreshold : std::uint8_t { Low = 0, High = 1 };

struct DataChannelOptions {
  bool ordered = true;
  std::optional<std::uint16_t> max_packet_life_time;  // milliseconds
  std::optional<std::uint16_t> max_retransmits;
  std::string protocol;
  // Negotiated out of band: no DCEP, the application names the stream id.
  bool negotiated = false;
  std::optional<std::uint16_t> id;
};

struct DataChannelEvent {
  DataChannelEventKind kind = DataChannelEventKind::Open;
  DataChannelId channel = 0;
};

struct RTCDataChannelMessage {
  bool is_string = false;
  std::vector<std::uint8_t> data;
};

struct DataChannelMessageRecord {
  DataChannelId channel = 0;
  RTCDataChannelMessage message;
};

// The SCTP transport as the application sees it (the transport view's bytes).
enum class SctpTransportState : std::uint8_t { Connecting = 1, Connected = 2, Closed = 3 };

}  // namespace zelko::stack
