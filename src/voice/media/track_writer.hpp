#pragma once
// The track writer: one Opus packet from the send thread becomes one RTP
// packet per ready friend, with the friend's own numbering and, when the
// friend negotiated it and its switch is on, earlier packets as redundancy.
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"
#include "wire/rtp_packet.hpp"
#include "wire/shared_bytes.hpp"

namespace zelko::voice::engine {

inline constexpr std::uint32_t kSamplesPerFrame = 480;

// What the writer needs of a friend's local track.
class LocalTrack {
 public:
  virtual ~LocalTrack() = default;
  // Hands the packet to the connection without waiting; fails while the track is
  // not bound to a sender yet, the connection is closing or its queue is full.
  virtual Result<void> write_rtp(wire::RtpPacket packet) = 0;
};

// The RTP numbering of one local stream.
struct TxStream {
  std::uint32_t ts_base = 0;
  std::uint16_t seq = 0;  // of the last packet
  bool started = false;
};
// A fresh stream with a random sequence number and timestamp base.
TxStream new_tx_stream(std::uint32_t ssrc);
using TxStreams = std::unordered_map<std::uint32_t, TxStream>;
// Streams the numbering keeps at most besides the listed ones: a closed link's
// stream never comes back (a new link has a new SSRC), so past this those that
// no track lists any more go.
inline constexpr std::size_t kKeptTxStreams = 128;
void forget_unlisted_streams(TxStreams& streams, std::span<const std::uint32_t> listed);

// One ready friend, as the send thread copied it for this packet.
struct SendEntry {
  std::shared_ptr<LocalTrack> track;
  std::uint32_t ssrc = 0;
  bool has_red = false;
  std::uint8_t red_pt = 63;
  std::uint8_t payload_type = 111;
  std::uint8_t red_switch = 0;
};

struct SentFrame {
  std::uint32_t frame = 0;
  wire::SharedBytes payload;
};
using SentHistory = std::deque<SentFrame>;

// The packets of frames f - 5 and f - 1 ride as redundancy when the history holds them.
void write_to_tracks(std::span<const SendEntry> snapshot, TxStreams& streams, std::uint32_t frame,
                     bool discontinuity, const SentHistory& history, const wire::SharedBytes& payload,
                     std::vector<std::uint8_t>& scratch);

}  // namespace zelko::voice::engine
