#pragma once
// The STUN gatherer of one peer connection: UDP host candidates, and one STUN
// Binding exchange per (local socket, "stun:" server) for server-reflexive
// candidates. Sans-I/O apart from name resolution: the Driver feeds it
// datagrams and instants, sends what poll_transmit hands out and takes the
// candidates and the Complete marker from poll_event.
#include <boost/asio/awaitable.hpp>
#include <deque>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "webrtc/runtime/runtime.hpp"
#include "webrtc/transport/ice_server.hpp"
#include "webrtc/transport/stun_binding.hpp"
#include "wire/datagram.hpp"

namespace zelko::webrtc::transport {

using wire::Instant;
using wire::StampedDatagram;

// (local socket address, STUN server address)
using StunKey = std::pair<SocketAddr, SocketAddr>;

class StunGatherer {
 public:
  StunGatherer(std::vector<SocketAddr> local_addrs, std::vector<RTCIceServer> ice_servers,
               RTCIceTransportPolicy policy, runtime::RuntimePtr runtime);

  // Drops every exchange and both queues, takes the new servers and policy; state idle.
  void reconfigure(std::vector<RTCIceServer> ice_servers, RTCIceTransportPolicy policy);
  // One gathering pass: host candidates, then a Binding request per socket and
  // STUN server (name resolution awaited). A failed host step still ends the
  // pass with Complete; the error is returned for the Driver's log line.
  boost::asio::awaitable<Result<void>> gather();
  // One per local address that is not the unspecified address.
  Result<void> gather_host_candidates();

  // An in-flight exchange's datagram, or a late or repeated answer to one of the
  // gatherer's own ended requests (same socket, server and transaction id).
  bool owns_datagram(const wire::DatagramView& d) const;
  Result<void> handle_datagram(const StampedDatagram& d);
  std::optional<StampedDatagram> poll_transmit();
  // Sending a request failed: that exchange ends at once.
  void end_transaction(const StunKey& key);
  std::optional<Instant> poll_timeout() const;
  Result<void> handle_timeout(Instant now);
  std::optional<GatherEvent> poll_event();

  GatherState state() const { return state_; }
  bool is_gathering() const { return state_ == GatherState::Gathering; }
  const std::vector<SocketAddr>& local_addrs() const { return local_addrs_; }
  const std::vector<RTCIceServer>& ice_servers() const { return ice_servers_; }
  RTCIceTransportPolicy policy() const { return policy_; }
  std::size_t transaction_count() const { return transactions_.size(); }

 private:
  // First resolved address of the socket's family: a new exchange, or nothing.
  std::optional<StunBinding> start(const SocketAddr& local, const std::vector<SocketAddr>& servers);
  void apply_completion_rule();
  // The time-outs since the last such line, in one line.
  void say_timeouts();
  void finish(const StunKey& key);
  // Keeps an ended exchange's id for a while: its server may still answer it.
  void remember_ended(const StunKey& key, const StunBinding& binding);
  bool is_ended_answer(const wire::DatagramView& d) const;

  std::vector<SocketAddr> local_addrs_;
  std::vector<RTCIceServer> ice_servers_;
  RTCIceTransportPolicy policy_;
  runtime::RuntimePtr runtime_;
  std::map<StunKey, StunBinding, SocketPairLess> transactions_;
  struct EndedRequest {
    StunKey key;
    wire::stun::TransactionId id;
    Instant until;
  };
  std::deque<EndedRequest> ended_;  // oldest first
  std::deque<StampedDatagram> outgoing_;
  std::deque<GatherEvent> events_;
  GatherState state_ = GatherState::Idle;
  std::uint64_t generation_ = 0;  // a reconfigure abandons a pass that is still resolving
  std::uint64_t timeouts_ = 0;    // exchanges timed out, told when the pass completes
  StunKey first_timeout_;
};

}  // namespace zelko::webrtc::transport
