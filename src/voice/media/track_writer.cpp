/*
 * Sends one encoded frame to each friend in the snapshot, under that friend's own sequence numbers
 * and timestamp base. The streams map carries this numbering from call to call, and an SSRC not
 * yet in it is given a random start on the spot.
 */
#include "voice/media/track_writer.hpp"

#include <algorithm>
#include <array>

#include "base/log.hpp"
#include "voice/media/red.hpp"
#include "voice/media/stream_seed.hpp"
#include "voice/records/engine_log.hpp"

namespace zelko::voice::engine {
namespace {

const SentFrame* find_frame(const SentHistory& history, std::uint32_t frame) {
  for (const auto& f : history) {
    if (f.frame == frame) return &f;
  }
  return nullptr;
}

}  // namespace

TxStream new_tx_stream(std::uint32_t ssrc) {
  // Eight bytes of time, then four of SSRC, so streams made at the same clock reading still hash
  // different input.
  std::array<std::uint8_t, 12> input{};
  const std::uint64_t now = wall_clock_nanos();
  for (int i = 0; i < 8; ++i) input[i] = static_cast<std::uint8_t>(now >> (8 * i));
  for (int i = 0; i < 4; ++i) input[8 + i] = static_cast<std::uint8_t>(ssrc >> (8 * i));
  const std::uint64_t r = process_hash(input);
  // The base takes bits 32 to 63 and the sequence number bits 16 to 31, so the two share no bits.
  return TxStream{static_cast<std::uint32_t>(r >> 32), static_cast<std::uint16_t>(r >> 16), false};
}

void forget_unlisted_streams(TxStreams& streams, std::span<const std::uint32_t> listed) {
  if (streams.size() <= kKeptTxStreams) return;
  std::erase_if(streams, [&](const auto& entry) {
    return std::find(listed.begin(), listed.end(), entry.first) == listed.end();
  });
}

void write_to_tracks(std::span<const SendEntry> snapshot, TxStreams& streams, std::uint32_t frame,
                     bool discontinuity, const SentHistory& history, const wire::SharedBytes& payload,
                     std::vector<std::uint8_t>& scratch) {
  for (const auto& entry : snapshot) {
    auto it = streams.find(entry.ssrc);
    if (it == streams.end()) it = streams.emplace(entry.ssrc, new_tx_stream(entry.ssrc)).first;
    TxStream& stream = it->second;
    // The first packet goes out with the random start itself; later ones count on from it,
    // wrapping after 65535.
    if (stream.started) ++stream.seq;
    const bool marker = !stream.started || discontinuity;
    stream.started = true;

    wire::RtpPacket packet;
    packet.header.marker = marker;
    packet.header.sequence_number = stream.seq;
    packet.header.timestamp = frame * kSamplesPerFrame + stream.ts_base;
    packet.header.ssrc = entry.ssrc;
    if (entry.has_red && entry.red_switch != 0) {
      std::array<red::RedBlock, 2> blocks;
      std::size_t n = 0;
      // Oldest first: frame 100 carries frame 95 at offset 2400, then frame 99 at offset 480. A
      // frame the history lacks is left out, and with neither the packet still goes out in the
      // redundant format.
      for (const std::uint32_t back : {5u, 1u}) {
        if (const auto* f = find_frame(history, frame - back)) {
          blocks[n++] = red::RedBlock{f->payload.span(), back * kSamplesPerFrame};
        }
      }
      red::build(entry.payload_type, payload.span(), std::span(blocks.data(), n), scratch);
      packet.payload = wire::SharedBytes(std::span<const std::uint8_t>(scratch));
      packet.header.payload_type = entry.red_pt;
    } else {
      packet.payload = payload;
      packet.header.payload_type = entry.payload_type;
    }
    // A failed write does not stop the other friends' packets. Its sequence number stays used, so
    // this friend's next packet follows a gap.
    if (auto written = entry.track->write_rtp(std::move(packet)); !written) {
      ZLOG_TRACE(kTarget, "track write failed", log::field("error", written.error().display()));
    }
  }
}

}  // namespace zelko::voice::engine
