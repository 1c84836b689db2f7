#pragma once
// The statistics records the engine sends once a second and the model reads.
#include <cstdint>
#include <optional>
#include <string>

#include "voice/records/ids.hpp"
#include "voice/records/link_state.hpp"
#include "voice/records/path_diagnosis.hpp"

namespace zelko::voice::engine {

// The audio engine's counters, cumulative since the pipeline opened (frames falls when it reopens).
struct AudioStats {
  std::uint64_t frames = 0;
  std::uint64_t underruns = 0;
  std::uint64_t overruns = 0;
  std::uint64_t late_frames = 0;
  std::uint64_t long_gaps = 0;
  std::uint64_t capture_xruns = 0;
  std::uint64_t output_xruns = 0;
  std::uint64_t stream_errors = 0;
  std::uint64_t max_process_us = 0;
  std::uint64_t max_gap_us = 0;
  std::uint64_t packets_sent = 0;
  std::uint64_t send_drops = 0;
  std::uint64_t bytes_encoded = 0;
  std::uint64_t peers = 0;
  std::uint64_t concealed = 0;
  std::uint64_t drift_drops = 0;
  std::uint64_t max_capture_pause_us = 0;
  std::uint64_t exact_silent_frames = 0;
  std::uint64_t clipped_samples = 0;
  std::uint64_t capture_callbacks = 0;
  std::uint64_t render_callbacks = 0;
  bool echo_leaking = false;
  std::uint64_t send_stalls = 0;
  std::uint64_t max_send_stall_us = 0;
  float drift_ppm = 0;
  float ring_ms = 0;
};

// The selected path of a friend's link.
struct PeerRoute {
  std::string text;  // the friend's address and port
  std::optional<std::uint32_t> rtt_ms;
  CandidateKind local_kind = CandidateKind::Unspecified;
  CandidateKind remote_kind = CandidateKind::Unspecified;

  bool relayed() const { return local_kind == CandidateKind::Relay || remote_kind == CandidateKind::Relay; }
};

// One friend's receive figures; the counters start again from 0 on a new connection.
struct PeerStats {
  UserId user{};
  std::optional<PeerRoute> route = {};
  std::optional<diagnose::PathDiagnosis> why = {};
  std::uint64_t received = 0;
  std::uint64_t delivered = 0;
  std::uint64_t lost = 0;
  std::uint64_t reordered = 0;
  std::uint64_t concealed = 0;
  std::uint64_t recovered = 0;
  std::uint64_t missing_in_speech = 0;
  std::uint64_t red = 0;
  std::uint64_t dup = 0;
  std::uint64_t late = 0;
  std::uint64_t realigned = 0;
  std::uint64_t depth = 0;
  std::uint64_t buffer_frames = 0;  // jitter-buffer length in 10 ms frames
  float level = 0;                  // received level, linear amplitude
  float leveling_db = 0;            // the friend's leveling correction
  float per_second = 0;             // the per-second figure the receive statistics accumulate
  // Our RTP datagrams to the friend since this link's previous statistics: those that
  // left our sockets and those that never did (an unreachable network, say).
  std::uint64_t rtp_out = 0;
  std::uint64_t rtp_unsent = 0;
};

// An audio hint: what looks wrong with our own audio right now.
struct AudioHintKind {
  enum class Tag : std::uint8_t { SilentMic, ClippingMic, Starved, MicHearsSpeakers };
  Tag tag = Tag::SilentMic;
  std::string app;  // the application in front, for Starved only

  bool operator==(const AudioHintKind&) const = default;
};

// The upload economy's verdict while our upload is judged too weak.
struct UplinkVerdict {
  std::uint64_t lossy = 0;
  std::uint64_t of = 0;
  std::uint64_t worst_pct = 0;
};

}  // namespace zelko::voice::engine
