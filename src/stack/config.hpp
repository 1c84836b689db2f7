#pragma once
// A connection's configuration: ICE servers and policy, the stack's settings,
// and what the constructor consumes (media engine, interceptor registry).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "ice/candidate.hpp"
#include "ice/mdns.hpp"
#include "interceptor/registry.hpp"
#include "stack/codec.hpp"
#include "stack/ice_server.hpp"
#include "wire/crypto.hpp"
#include "wire/instant.hpp"

namespace zelko::stack {

using wire::Duration;
using wire::Instant;

struct RTCConfiguration {
  std::vector<RTCIceServer> ice_servers;
  RTCIceTransportPolicy ice_transport_policy = RTCIceTransportPolicy::All;
  bool operator==(const RTCConfiguration&) const = default;
};

// The stack's own settings. Absent timings leave the ICE agent's defaults
// (check 200 ms, disconnected 5 s, failed 25 s, keepalive 2 s, acceptance waits
// host 0, srflx 500 ms, prflx 1 s, relay 2 s, 7 binding requests per pair).
struct StackSettings {
  std::optional<Duration> ice_check_interval;
  std::optional<Duration> ice_disconnected_timeout;
  std::optional<Duration> ice_failed_timeout;
  std::optional<Duration> ice_keepalive_interval;
  std::optional<Duration> host_acceptance_wait;
  std::optional<Duration> server_reflexive_acceptance_wait;
  std::optional<Duration> peer_reflexive_acceptance_wait;
  std::optional<Duration> relay_acceptance_wait;
  std::optional<std::uint16_t> ice_max_binding_requests;
  ice::MdnsMode mdns_mode = ice::MdnsMode::QueryOnly;
  std::vector<ice::NetworkType> network_types;  // empty: UDP and TCP over IPv4 and IPv6
  bool drop_local_candidates_on_ice_restart = false;
  // Packets; 0 means 64 (libsrtp2 takes at most 32767).
  std::uint16_t srtp_replay_window = 0;
  // Remote media streams (SSRCs) one connection keeps; later unknown ones are dropped.
  std::size_t max_receive_streams = 64;
  // Sent and received; 0 means the default of 1200 bytes.
  std::size_t dtls_mtu = 0;
  // First DTLS handshake retransmission (then doubling); absent: 1 s.
  std::optional<Duration> dtls_retransmit_timeout;
};

// Everything the constructor takes. The registry is consumed into the
// connection's interceptor chain; the crypto provider defaults to OpenSSL's.
struct StackConfig {
  RTCConfiguration configuration;
  MediaEngine media_engine;
  interceptor::InterceptorRegistry interceptors;
  StackSettings settings;
  std::shared_ptr<const wire::crypto::Provider> crypto;
};

// The stack's defaults: the interceptors of interceptor::register_default_interceptors
// and the RTCP feedback and header extensions they need in the media engine
// ("nack", "nack pli" for video; "transport-cc" with its header extension).
Result<interceptor::InterceptorRegistry> register_default_interceptors(
    MediaEngine& media_engine, interceptor::InterceptorRegistry registry);

}  // namespace zelko::stack
