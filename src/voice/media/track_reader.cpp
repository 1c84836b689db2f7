/*
 * Turns a friend's RTP packets into numbered audio packets in the ring and counts what was lost,
 * late, recovered or dropped. Each packet first goes to its source, found by SSRC, where the
 * timestamp gives the frame number and the RTP sequence number feeds the loss count. Only then is
 * the ring looked up, so numbering and loss counting go on while there is none. Redundant blocks
 * are written before the primary, under numbers counted back from it.
 */
#include "voice/media/track_reader.hpp"

#include <algorithm>

#include "base/log.hpp"
#include "voice/records/engine_log.hpp"

namespace zelko::voice::engine {
namespace {

void bump(std::atomic<std::uint64_t>& c, std::uint64_t n = 1) { c.fetch_add(n, std::memory_order_relaxed); }

}  // namespace

std::shared_ptr<audio::mixer::FriendAudioStats> audio_stats_of(const std::shared_ptr<RxCounters>& rx) {
  // Shares ownership of the whole record while pointing at its audio part, so the record lives as
  // long as either holder.
  return {rx, &rx->audio};
}

std::uint64_t red_depth_of(std::uint64_t frames) {
  return frames == 0 ? 0 : std::min<std::uint64_t>(frames, 7) + 1;
}

std::uint16_t TimestampNumbering::number(std::uint32_t timestamp) {
  if (!have_) {
    have_ = true;
    prev_ts_ = timestamp;
    return seq_;
  }
  const auto d = static_cast<std::int32_t>(timestamp - prev_ts_);
  // The signed difference carries the numbering over a timestamp wrap. Half a frame is added to
  // the magnitude before dividing: 960 gives 2, 700 gives 1 and -480 gives -1.
  std::int64_t k = d >= 0 ? (std::int64_t{d} + 240) / 480 : -((240 - std::int64_t{d}) / 480);
  // A friend's 2.5 ms packet is less than half a frame away from the one before: rounded, it
  // would take that packet's number and be dropped as its duplicate.
  if (k == 0 && d != 0) k = d > 0 ? 1 : -1;
  const auto seq = static_cast<std::uint16_t>(seq_ + k);
  if (d >= 0) {
    seq_ = seq;
    prev_ts_ = timestamp;
  }
  return seq;
}

LossTracker::Outcome LossTracker::on_seq(std::uint16_t s) {
  Outcome out;
  if (!last_) {
    last_ = s;
    return out;
  }
  const auto d = static_cast<std::uint16_t>(s - *last_);
  if (d == 0) return out;
  // Distances are taken modulo 65536, and up to 32768 counts as forward: from 65535 to 1 is 2,
  // with only 0 missing.
  if (d <= 32768) {
    std::uint16_t first_missing = static_cast<std::uint16_t>(*last_ + 1);
    // Numbers already too far back are counted lost without being queued, which also bounds the
    // loop below. From 100 to 200, 101 to 149 are lost at once (100 - 51 = 49) and 150 to 199 are
    // queued.
    if (d > kGiveUp) {
      out.lost += d - kGiveUp;
      first_missing = static_cast<std::uint16_t>(s - (kGiveUp - 1));
    }
    for (auto m = first_missing; m != s; ++m) missing_.push_back(m);
    last_ = s;
    // The queue runs from oldest to newest, so checking the front is enough.
    while (!missing_.empty() && static_cast<std::uint16_t>(s - missing_.front()) >= kGiveUp) {
      missing_.pop_front();
      ++out.lost;
    }
    return out;
  }
  // An older number still awaited has come late and is no longer missing. A repeated number, or
  // one already given up, changes nothing.
  if (auto it = std::find(missing_.begin(), missing_.end(), s); it != missing_.end()) {
    missing_.erase(it);
    out.late = true;
  }
  return out;
}

std::uint64_t LossTracker::give_up() {
  const std::uint64_t n = missing_.size();
  missing_.clear();
  return n;
}

TrackReader::TrackReader(UserId user, std::shared_ptr<RxCounters> counters,
                         std::shared_ptr<reopen::RingSlot> slot, std::function<void()> first_audio)
    : user_(user),
      counters_(std::move(counters)),
      ring_(std::move(slot)),
      first_audio_(std::move(first_audio)) {}

void TrackReader::started() const {
  ZLOG_INFO(kTarget, "remote audio track started", log::field("user", user_.value()));
}

void TrackReader::ended() {
  ZLOG_INFO(kTarget, "remote audio track ended", log::field("user", user_.value()));
  ring_.release();
}

bool TrackReader::write(audio::packet::PacketProducer& ring, std::span<const std::uint8_t> data,
                        std::uint16_t seq) {
  return ring.push(audio::packet::AudioPacket::make(seq, data));
}

TimestampNumbering TrackReader::numbering_from(std::uint32_t timestamp) const {
  // The same stream under a new SSRC keeps its timestamps and is numbered by them;
  // a sender that restarted starts them anywhere and goes on from the newest frame.
  constexpr std::int64_t kFollowsOn = 64 * 480;
  // The very first source starts at 0. With the newest frame at timestamp 48000 and number 100, a
  // new source opening at 48960 gets 102, while one opening at 5000000 gets 101.
  if (!newest_) return {};
  const auto d = static_cast<std::int32_t>(timestamp - newest_->ts);
  if (d >= -kFollowsOn && d <= kFollowsOn) return {newest_->ts, newest_->seq};
  return TimestampNumbering(static_cast<std::uint16_t>(newest_->seq + 1));
}

TrackReader::Source& TrackReader::source_of(std::uint32_t ssrc, std::uint32_t timestamp) {
  auto it = std::find_if(sources_.begin(), sources_.end(), [&](const Source& s) { return s.ssrc == ssrc; });
  if (it != sources_.end()) return *it;
  if (sources_.size() >= kKeptSources) {
    auto stalest = std::min_element(sources_.begin(), sources_.end(),
                                    [](const Source& a, const Source& b) { return a.heard < b.heard; });
    // What it counted stays in the totals; what it still waited for will not come.
    if (const auto n = stalest->loss.give_up()) bump(counters_->lost, n);
    sources_.erase(stalest);
  }
  // The returned reference points into the vector, so it holds only until the next source is added
  // or erased. The caller must set heard at once, or the 0 here would make this source the
  // stalest.
  sources_.push_back(Source{ssrc, numbering_from(timestamp), {}, 0});
  return sources_.back();
}

void TrackReader::give_up_quiet_sources() {
  for (auto& s : sources_) {
    // The age is counted in packets from all sources, not in time. Giving up empties the list, so
    // later passes add nothing for the same numbers.
    if (packets_ - s.heard < LossTracker::kGiveUp) continue;
    if (const auto n = s.loss.give_up()) bump(counters_->lost, n);
  }
}

void TrackReader::on_rtp(const wire::RtpPacket& packet) {
  if (std::exchange(first_, false) && first_audio_) first_audio_();
  auto& source = source_of(packet.header.ssrc, packet.header.timestamp);
  source.heard = ++packets_;
  const std::uint16_t seq = source.numbering.number(packet.header.timestamp);
  // The signed 16-bit difference lets the newest frame move on over the wrap from 65535 to 0,
  // while a late packet leaves it alone.
  if (!newest_ || static_cast<std::int16_t>(seq - newest_->seq) > 0)
    newest_ = Frame{packet.header.timestamp, seq};
  const auto loss = source.loss.on_seq(packet.header.sequence_number);
  if (loss.lost) bump(counters_->lost, loss.lost);
  if (loss.late) bump(counters_->reordered);
  give_up_quiet_sources();

  auto* ring = ring_.refresh();
  if (!ring) {
    bump(counters_->ring_drops);
    return;
  }
  std::span<const std::uint8_t> primary = packet.payload.span();
  if (packet.header.payload_type == kRedPayloadType) {
    const auto parsed = red::parse(primary);
    // A payload that does not parse is dropped whole, though its sequence number has already been
    // counted as received above.
    if (!parsed) return;
    const auto blocks = parsed->view();
    const auto redundant = blocks.first(blocks.size() - 1);
    if (!redundant.empty()) {
      std::uint64_t depth = 0;
      // The deepest block sets the level: an offset of 2400 samples is 5 frames, which gives level
      // 6.
      for (const auto& b : redundant) depth = std::max<std::uint64_t>(depth, (b.ts_offset + 240) / 480);
      const std::uint64_t level = red_depth_of(depth);
      raise_to(counters_->red_depth, level);
      raise_to(counters_->audio.jitter_floor, static_cast<std::uint32_t>(level));
    }
    for (const auto& b : redundant) {
      // An older block is never numbered as the primary, or it would take the primary's place.
      const auto distance = std::max<std::uint32_t>((b.ts_offset + 240) / 480, b.ts_offset > 0 ? 1 : 0);
      const auto block_seq = static_cast<std::uint16_t>(seq - distance);
      if (!dedup_.insert(block_seq)) continue;
      if (write(*ring, b.data, block_seq)) bump(counters_->red_recovered);
    }
    primary = blocks.back().data;
  } else {
    counters_->red_depth.store(0, std::memory_order_relaxed);
  }
  // Remembered so that a redundant copy of this frame in a later packet is skipped.
  dedup_.insert(seq);
  if (write(*ring, primary, seq)) {
    bump(counters_->delivered);
  } else {
    bump(counters_->ring_drops);
  }
}

}  // namespace zelko::voice::engine
