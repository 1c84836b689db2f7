#pragma once
// The statistics report: entry ids in order and a map from id to entry.
// Candidates are listed as "RTCLocalIceCandidate_<id>" and
// "RTCRemoteIceCandidate_<id>", pairs as "RTCIceCandidatePair_<local>_<remote>".
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ice/candidate.hpp"
#include "ice/candidate_pair.hpp"
#include "stack/codec.hpp"
#include "stack/states.hpp"
#include "wire/instant.hpp"

namespace zelko::stack {

struct IceCandidateStats {
  wire::Instant timestamp;
  std::string id;  // the candidate's own id
  bool remote = false;
  std::optional<std::string> address;  // absent when hidden behind an mDNS name
  std::uint16_t port = 0;
  std::string protocol;  // "udp", "tcp"
  ice::CandidateType candidate_type = ice::CandidateType::Unspecified;
  std::uint32_t priority = 0;
  std::string url;
  std::string related_address;  // empty when none
  std::uint16_t related_port = 0;
  std::string foundation;
};

struct IceCandidatePairStats {
  wire::Instant timestamp;
  std::string transport_id;
  std::string local_candidate_id;
  std::string remote_candidate_id;
  ice::CandidatePairState state = ice::CandidatePairState::Unspecified;
  bool nominated = false;
  std::uint64_t requests_sent = 0;
  std::uint64_t requests_received = 0;
  std::uint64_t responses_sent = 0;
  std::uint64_t responses_received = 0;
  std::uint64_t keepalives_sent = 0;
  double total_round_trip_time = 0;  // seconds
  double current_round_trip_time = 0;
};

struct TransportStats {
  wire::Instant timestamp;
  std::string id;
  RTCDtlsTransportState dtls_state = RTCDtlsTransportState::New;
  RTCIceConnectionState ice_state = RTCIceConnectionState::New;
  RTCIceRole ice_role = RTCIceRole::Unspecified;
  std::string selected_candidate_pair_id;  // empty before a pair is selected
  std::string srtp_profile;                // "SRTP_AES128_CM_SHA1_80", ... once keyed
  std::uint64_t packets_sent = 0;
  std::uint64_t packets_received = 0;
  std::uint64_t bytes_sent = 0;
  std::uint64_t bytes_received = 0;
  std::uint64_t srtp_auth_failures = 0;  // dropped: failed authentication
  std::uint64_t srtp_replay_drops = 0;   // dropped: replayed or too old
  std::uint64_t unknown_ssrc_drops = 0;  // dropped: past the receive-stream cap
};

struct CertificateStats {
  wire::Instant timestamp;
  std::string id;
  std::string fingerprint;            // "AB:CD:..."
  std::string fingerprint_algorithm;  // "sha-256"
  bool remote = false;
};

struct InboundRtpStats {
  wire::Instant timestamp;
  std::string id;
  std::uint32_t ssrc = 0;
  MediaKind kind = MediaKind::Unspecified;
  std::string track_id;
  std::string mid;
  std::uint64_t packets_received = 0;
  std::uint64_t bytes_received = 0;
  std::optional<wire::Instant> last_packet_received;
};

struct OutboundRtpStats {
  wire::Instant timestamp;
  std::string id;
  std::uint32_t ssrc = 0;
  MediaKind kind = MediaKind::Unspecified;
  std::string track_id;
  std::string mid;
  std::uint64_t packets_sent = 0;
  std::uint64_t bytes_sent = 0;
};

struct PeerConnectionStats {
  wire::Instant timestamp;
  std::uint32_t data_channels_opened = 0;
  std::uint32_t data_channels_closed = 0;
};

using StatsEntry = std::variant<IceCandidateStats, IceCandidatePairStats, TransportStats, CertificateStats,
                                InboundRtpStats, OutboundRtpStats, PeerConnectionStats>;

struct StatsReport {
  std::vector<std::string> ids;  // in report order
  std::map<std::string, StatsEntry> entries;

  const StatsEntry* find(const std::string& id) const;
  // Keeps the first entry of an id.
  void add(std::string id, StatsEntry entry);
  bool empty() const { return ids.empty(); }
};

// get_stats restricted to one sender (kind 1) or receiver (kind 2) by index.
struct StatsSelector {
  enum class Kind : std::uint8_t { Sender = 1, Receiver = 2 };
  Kind kind = Kind::Sender;
  std::uint64_t index = 0;
};

}  // namespace zelko::stack
