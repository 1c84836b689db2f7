#pragma once
// The send thread "zelko-voice-tx": takes each Opus packet the pipeline puts
// into the outgoing ring and writes it at once to every ready friend's track,
// keeping the RTP timestamps true to real time across skipped frames and
// across send threads, and watching the spacing between sends.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/packet.hpp"
#include "base/error.hpp"
#include "voice/media/track_writer.hpp"
#include "voice/records/ids.hpp"

namespace zelko::voice::engine {

// One friend in the send list of an open pipeline.
struct TxTrack {
  UserId user{};
  std::shared_ptr<LocalTrack> track;
  // Redundant copies wanted (0 or 2); any value but 0 switches redundancy on.
  std::shared_ptr<std::atomic<std::uint8_t>> red_switch;
  std::uint32_t ssrc = 0;
  bool active = false;  // the friend's sender is ready
  std::uint8_t payload_type = 111;
  bool has_red = false;
  std::uint8_t red_pt = 63;
};

struct TxTrackList {
  std::mutex mutex;
  std::vector<TxTrack> tracks;
};

// The numbering that outlives each send thread.
struct TxNumberingState {
  TxStreams streams;
  std::optional<std::uint16_t> last_seq;
  std::uint32_t frame = 0;
  std::uint32_t pending_frames = 0;
  bool resumed = false;
  std::optional<Instant> last_send;
};
struct TxNumbering {
  std::mutex mutex;
  TxNumberingState state;
};

// Stalls of 200 ms to 5 s between two sends, less any silence the capture
// chain chose in between; the engine reads them.
struct SendStalls {
  std::atomic<std::uint64_t> stalls{0};
  std::atomic<std::uint64_t> longest_stall_us{0};
};

// The engine's audio glitches for its periodic summary.
struct GlitchCounts {
  std::uint64_t mic_glitches = 0;
  std::uint64_t speaker_glitches = 0;
  std::uint64_t underruns = 0;
  std::uint64_t overruns = 0;
  std::uint64_t late_frames = 0;
  std::uint64_t drift_drops = 0;
  std::uint64_t longest_gap_ms = 0;
  std::uint64_t slowest_frame_us = 0;
  std::uint64_t longest_capture_pause_ms = 0;
  std::uint64_t send_stalls = 0;
  std::uint64_t longest_send_stall_ms = 0;

  void take_send_stalls(const SendStalls& s);
  std::string text() const;
};

// How far the frame counter moves for one packet.
struct FrameStep {
  std::uint32_t step = 0;
  bool discontinuity = false;
};
// Moves the numbering on by one packet with pipeline number seq; gaps off
// (ZELKO_NO_TX_GAP) counts every packet as one frame.
FrameStep advance_frame(TxNumberingState& n, std::uint16_t seq, bool gaps);
// Frames a new send thread skips after the previous one's last send: 1 to 6000.
std::uint32_t resume_frames(Duration since_last_send);

// The spacing figures of one 10 s window. A gap is the time between two sends
// less 10 ms for each frame the capture chain chose not to send in between
// (muted, voice gate shut): that silence is ours, not the send path's.
struct SpacingReport {
  std::uint32_t sends = 0;
  double max_gap_ms = 0;
  std::uint32_t gaps_over_20ms = 0;
  std::uint32_t stalls_200ms = 0;
  double longest_stall_ms = 0;
};
class SpacingWindow {
 public:
  // One send at now of a packet carrying the pipeline's withheld count
  // (AudioPacket::withheld); a report when the window has run 10 s.
  std::optional<SpacingReport> on_send(Instant now, std::uint16_t withheld, SendStalls& shared);
  // A packet went to nobody (no friend ready): the next send starts a new gap,
  // so the time without a friend is not taken for a stall of ours.
  void interrupt() { last_.reset(); }

 private:
  std::optional<Instant> start_;
  std::optional<Instant> last_;
  std::uint16_t last_withheld_ = 0;
  std::uint32_t sends_ = 0;
  Duration max_gap_{};
  std::uint32_t gaps_over_20ms_ = 0;
  std::uint32_t stalls_200ms_ = 0;
  Duration longest_stall_{};
};

// The send thread's wake-up: the pipeline rings it after every packet; a ring
// before the park is kept, so none is lost.
class SendWaker {
 public:
  void wake();
  void park_for(Duration limit);

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool rung_ = false;
};

struct SendThreadParts {
  audio::packet::PacketConsumer ring;
  std::shared_ptr<TxTrackList> tracks;
  std::shared_ptr<std::atomic<bool>> running;
  std::shared_ptr<TxNumbering> numbering;
  std::shared_ptr<SendStalls> stalls;
  std::shared_ptr<SendWaker> waker;
};

struct SendThreadEnv {
  std::function<Instant()> now = [] { return Clock::now(); };
  bool gaps = true;             // false under ZELKO_NO_TX_GAP
  std::function<void()> boost;  // the voice-thread priority raise
};
// The process's own settings: the monotonic clock and ZELKO_NO_TX_GAP.
SendThreadEnv default_send_env();

// Starts "zelko-voice-tx" running send_thread; the system's text when it cannot start.
Result<std::thread> start_send_thread(SendThreadParts parts, SendThreadEnv env);

// Runs until the running flag is found clear; then sends at most the packets
// in the ring at that moment (64 at most) and ends, writing the numbering back.
void send_thread(SendThreadParts parts, SendThreadEnv env);

}  // namespace zelko::voice::engine
