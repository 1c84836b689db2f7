/*
 * Declares a value type that is obtained through static functions returning a Result, so a bad
 * address or network text yields an error instead of a half-built record. Callers fill a
 * CandidateConfig or hand SDP text to unmarshal; after that, only set_ip and the other setters
 * change the record. Empty or zero config fields mean that a value is generated or computed. The
 * display texts serve SDP and logs, the variant names the debug text.
 */
#pragma once
// The ICE candidate record: constructors per kind, foundation, priority, the SDP
// candidate-attribute text both ways, log text and equality.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "wire/instant.hpp"
#include "wire/socket_addr.hpp"

namespace zelko::ice {

using wire::Instant;
using wire::IpAddr;
using wire::SocketAddr;

enum class NetworkType : std::uint8_t { Unspecified = 0, Udp4 = 1, Udp6 = 2, Tcp4 = 3, Tcp6 = 4 };
enum class CandidateType : std::uint8_t {
  Unspecified = 0,
  Host = 1,
  ServerReflexive = 2,
  PeerReflexive = 3,
  Relay = 4
};
enum class TcpType : std::uint8_t { Unspecified = 0, Active = 1, Passive = 2, SimultaneousOpen = 3 };

std::string_view display_text(NetworkType t);  // "udp4"
std::string_view short_text(NetworkType t);    // "udp" (SDP transport)
std::string_view variant_name(NetworkType t);  // "Udp4"
bool is_tcp(NetworkType t);
std::string_view display_text(CandidateType t);  // "host", "srflx", ...
std::string_view variant_name(CandidateType t);  // "ServerReflexive"
std::uint32_t type_preference(CandidateType t);
std::string_view display_text(TcpType t);  // "active", "passive", "so"
std::string_view variant_name(TcpType t);

struct CandidateRelatedAddress {
  std::string address;
  std::uint16_t port = 0;
  std::string to_string() const;  // " related {}:{}"
  std::string debug_text() const;
  // Candidate::equal needs this to compare its optional related addresses.
  bool operator==(const CandidateRelatedAddress&) const = default;
};

struct CandidateConfig {
  // Empty makes the constructor generate a random one.
  std::string id;
  std::string network;
  std::string address;
  std::uint16_t port = 0;
  std::uint16_t component = 0;
  // 0 means unset, and Candidate::priority then computes the value.
  std::uint32_t priority = 0;
  // Empty means that foundation() hashes type, address and network type instead.
  std::string foundation;
  // Kept for host candidates only.
  TcpType tcp_type = TcpType::Unspecified;
  // Used by every type except host, together with related_port.
  std::string related_address;
  std::uint16_t related_port = 0;
  // Kept for server reflexive and relay candidates only.
  std::optional<std::string> url;
};

class Candidate {
 public:
  static Result<Candidate> new_host(CandidateConfig config);
  static Result<Candidate> new_server_reflexive(CandidateConfig config);
  static Result<Candidate> new_peer_reflexive(CandidateConfig config);
  static Result<Candidate> new_relay(CandidateConfig config);
  // The text after "candidate:".
  static Result<Candidate> unmarshal(std::string_view text);

  std::string marshal() const;
  std::string foundation() const;
  std::uint32_t priority() const;
  bool equal(const Candidate& other) const;
  std::string to_string() const;
  std::string debug_text() const;
  Result<void> set_ip(const IpAddr& ip);

  const std::string& id() const { return id_; }
  NetworkType network_type() const { return network_type_; }
  CandidateType candidate_type() const { return candidate_type_; }
  std::uint16_t component() const { return component_; }
  const std::string& address() const { return address_; }
  std::uint16_t port() const { return port_; }
  const std::optional<CandidateRelatedAddress>& related_address() const { return related_address_; }
  TcpType tcp_type() const { return tcp_type_; }
  const SocketAddr& resolved_addr() const { return resolved_addr_; }
  std::optional<Instant> last_sent() const { return last_sent_; }
  std::optional<Instant> last_received() const { return last_received_; }
  const std::string& foundation_override() const { return foundation_override_; }
  std::uint32_t priority_override() const { return priority_override_; }
  const std::string& network() const { return network_; }
  const std::optional<std::string>& url() const { return url_; }

  void set_last_sent(Instant t) { last_sent_ = t; }
  void set_last_received(Instant t) { last_received_ = t; }
  // The agent hides a host address behind its mDNS name.
  void set_address_text(std::string address) { address_ = std::move(address); }

 private:
  // The host flag allows a .local name in place of an IP address and decides which optional fields
  // are kept.
  static Result<Candidate> make(CandidateType type, CandidateConfig config, bool host);

  std::string id_;
  NetworkType network_type_ = NetworkType::Unspecified;
  CandidateType candidate_type_ = CandidateType::Unspecified;
  std::uint16_t component_ = 0;
  // The text shown to others, which may be a name. It feeds both foundation() and equal(), so
  // replacing it affects their results.
  std::string address_;
  std::uint16_t port_ = 0;
  std::optional<CandidateRelatedAddress> related_address_;
  TcpType tcp_type_ = TcpType::Unspecified;
  // Empty for a .local host until set_ip succeeds.
  SocketAddr resolved_addr_;
  std::optional<Instant> last_sent_;
  // Empty until first set; IceAgent::follow_peer takes that as a remote never heard from.
  std::optional<Instant> last_received_;
  std::string foundation_override_;
  std::uint32_t priority_override_ = 0;
  // Filled for hosts only, so that set_ip can derive the network type again.
  std::string network_;
  std::optional<std::string> url_;
};

}  // namespace zelko::ice
