#pragma once
// The TURN relayer of one peer connection: one TURN client per (local UDP
// socket, TURN server), relay candidates from their allocations, datagrams to
// and from peers through the relays (permissions asked for on demand, up to 64
// datagrams held per peer meanwhile), routing of server datagrams to their
// client, credential rotation, and release of allocations at close or rebind.
// No I/O of its own apart from name resolution in gather().
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"
#include "turn/client.hpp"
#include "webrtc/runtime/runtime.hpp"
#include "webrtc/transport/ice_server.hpp"
#include "wire/crypto.hpp"
#include "wire/datagram.hpp"

namespace zelko::webrtc::transport {

using wire::Duration;
using wire::Instant;
using wire::SocketAddr;
using wire::StampedDatagram;
using wire::stun::TransactionId;

// The TURN transaction time-outs of every relayer given it; the voice engine watches it grow.
using TurnTimeouts = std::atomic<std::uint64_t>;

struct TurnClientKey {
  SocketAddr local;
  SocketAddr server;
  bool operator==(const TurnClientKey&) const = default;
  std::string debug_text() const;
};

// An allocation being released: pumped by the Driver's release loop until the
// server confirms or 30 s have passed.
class TurnRelease {
 public:
  static constexpr std::chrono::seconds kTimeout{30};

  TurnRelease(turn::TurnClient client, Instant started, TurnClientKey key, SocketAddr relayed)
      : client_(std::move(client)), started_(started), key_(std::move(key)), relayed_(relayed) {}

  std::optional<StampedDatagram> poll_transmit();
  void handle_read(const StampedDatagram& d);
  void handle_timeout(Instant now);
  std::optional<Instant> poll_timeout() const;
  // Resends on a time-out before the deadline; true once released or past it.
  bool poll_done(Instant now);
  Instant deadline() const { return started_ + kTimeout; }

  const SocketAddr& local_addr() const { return key_.local; }
  const SocketAddr& server_addr() const { return key_.server; }
  const SocketAddr& relayed_addr() const { return relayed_; }
  // The release's TURN server sent this (an IPv4-mapped address equals its IPv4 form).
  bool from_server(const SocketAddr& source) const;
  std::uint32_t sends() const { return sends_; }
  // The client still holds a relay: the release was not confirmed.
  bool holds_relay() const { return client_.relay_count() > 0; }

 private:
  turn::TurnClient client_;
  Instant started_;
  TurnClientKey key_;
  SocketAddr relayed_;
  std::uint32_t sends_ = 0;
};

class TurnRelayer {
 public:
  static constexpr std::size_t kBufferedPerPeer = 64;

  TurnRelayer(std::vector<SocketAddr> local_addrs, std::vector<RTCIceServer> ice_servers,
              RTCIceTransportPolicy policy, std::optional<Duration> refresh_interval,
              runtime::RuntimePtr runtime, std::shared_ptr<const wire::crypto::Provider> crypto,
              std::shared_ptr<TurnTimeouts> timeouts = nullptr);
  ~TurnRelayer();
  TurnRelayer(TurnRelayer&&) noexcept;
  TurnRelayer& operator=(TurnRelayer&&) noexcept;

  // Starts one allocation per (socket, TURN server); awaits name resolution.
  boost::asio::awaitable<Result<void>> gather();
  Result<void> announce_relay_candidates();

  std::optional<StampedDatagram> poll_transmit();
  bool has_pending_output();
  std::optional<GatherEvent> handle_event();
  std::optional<StampedDatagram> poll_inbound();

  // The client a datagram from a TURN server belongs to: only ever one whose
  // server address is the datagram's source.
  std::optional<TurnClientKey> client_for_datagram(const wire::DatagramView& d) const;
  Result<void> handle_datagram(const StampedDatagram& d);

  bool is_relay_address(const SocketAddr& addr) const;
  Result<void> send_via_relay(const StampedDatagram& d);

  std::optional<Instant> poll_timeout() const;
  Result<void> handle_timeout(Instant now);

  Result<void> update_configuration(std::vector<RTCIceServer> ice_servers, RTCIceTransportPolicy policy);
  void remove_client(const TurnClientKey& key, bool release);
  Result<void> drop_client(const TurnClientKey& key);
  Result<void> release_all();
  std::vector<TurnRelease> take_releases();

  GatherState state() const;
  std::size_t client_count() const;
  const std::vector<SocketAddr>& local_addrs() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zelko::webrtc::transport
