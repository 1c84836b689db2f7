#pragma once
// The remote-track reader's logic: each RTP packet of a friend becomes one or
// more ring slots (redundant blocks unpacked, copies already seen skipped),
// numbered by RTP timestamp, with loss counted by RTP sequence number, both
// within each RTP source (SSRC) the friend's stream comes in.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "audio/mixer.hpp"
#include "voice/media/red.hpp"
#include "voice/media/ring_slot.hpp"
#include "voice/records/ids.hpp"
#include "wire/rtp_packet.hpp"

namespace zelko::voice::engine {

inline constexpr std::uint8_t kRedPayloadType = 63;

// A friend's receive counters, shared with the engine's once-a-second work.
struct RxCounters {
  std::atomic<std::uint64_t> delivered{0};
  std::atomic<std::uint64_t> ring_drops{0};
  std::atomic<std::uint64_t> lost{0};
  std::atomic<std::uint64_t> reordered{0};
  std::atomic<std::uint64_t> red_recovered{0};
  std::atomic<std::uint64_t> red_depth{0};  // 0..8; 0 while the friend sends plain packets
  // What the pipeline writes for this friend (received level, leveling gain)
  // and the jitter floor this reader raises from the redundancy depth.
  audio::mixer::FriendAudioStats audio;
};

// The pipeline's view of a friend's counters: the same record, shared.
std::shared_ptr<audio::mixer::FriendAudioStats> audio_stats_of(const std::shared_ptr<RxCounters>& rx);

// Frame numbers from RTP timestamps: 480 samples a frame, rounded to the
// nearest, but a packet that moved at all moves at least one (packets shorter
// than 10 ms); an older packet is numbered back without moving the reference.
class TimestampNumbering {
 public:
  TimestampNumbering() = default;
  // The first packet takes `first`.
  explicit TimestampNumbering(std::uint16_t first) : seq_(first) {}
  // Numbered on from a packet of timestamp `ts` that had number `seq`.
  TimestampNumbering(std::uint32_t ts, std::uint16_t seq) : have_(true), prev_ts_(ts), seq_(seq) {}
  std::uint16_t number(std::uint32_t timestamp);

 private:
  bool have_ = false;
  std::uint32_t prev_ts_ = 0;
  std::uint16_t seq_ = 0;
};

// Missing RTP sequence numbers of one source; given up as lost 51 behind the newest.
class LossTracker {
 public:
  static constexpr std::uint16_t kGiveUp = 51;
  struct Outcome {
    std::uint64_t lost = 0;
    bool late = false;
  };
  Outcome on_seq(std::uint16_t seq);
  // Every number still missing, given up as lost now (the source is left).
  std::uint64_t give_up();

 private:
  std::optional<std::uint16_t> last_;
  std::deque<std::uint16_t> missing_;
};

// One remote track's reader state; the async task around it only feeds packets.
// A friend's sender that restarts comes back under a new SSRC, with sequence
// numbers and timestamps of its own: each source is counted on its own (its first
// packet sets its base) and the counters hold the sum. Only the most recent few
// sources are kept; one seen again after it was let go starts afresh.
class TrackReader {
 public:
  static constexpr std::size_t kKeptSources = 8;
  TrackReader(UserId user, std::shared_ptr<RxCounters> counters, std::shared_ptr<reopen::RingSlot> slot,
              std::function<void()> first_audio);
  void on_rtp(const wire::RtpPacket& packet);
  // Logs the track's start and end ("remote audio track started" / "ended").
  void started() const;
  void ended();

 private:
  // False when the ring was full.
  static bool write(audio::packet::PacketProducer& ring, std::span<const std::uint8_t> data,
                    std::uint16_t seq);

  struct Source {
    std::uint32_t ssrc = 0;
    TimestampNumbering numbering;
    LossTracker loss;
    std::uint64_t heard = 0;  // the reader's packet count at its latest packet
  };
  // The packet's source, made (letting the stalest go) when it is not kept.
  Source& source_of(std::uint32_t ssrc, std::uint32_t timestamp);
  // Frame numbers go on across sources: a new one follows on from the newest frame.
  TimestampNumbering numbering_from(std::uint32_t timestamp) const;
  // What a source not heard for kGiveUp packets still misses is lost.
  void give_up_quiet_sources();

  UserId user_;
  std::shared_ptr<RxCounters> counters_;
  reopen::RingReader ring_;
  std::function<void()> first_audio_;
  bool first_ = true;
  std::vector<Source> sources_;  // at most kKeptSources
  std::uint64_t packets_ = 0;
  struct Frame {
    std::uint32_t ts = 0;
    std::uint16_t seq = 0;
  };
  std::optional<Frame> newest_;  // the newest numbered packet, of any source
  red::Dedup dedup_;
};

// 0 for 0, else min(frames, 7) + 1.
std::uint64_t red_depth_of(std::uint64_t frames);

}  // namespace zelko::voice::engine
