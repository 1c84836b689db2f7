#pragma once
// Local UDP sockets whose sends failed because their network is unreachable (a
// cable pulled, a route gone). What they would send is dropped unsent, but one
// datagram is let through again a second after the last try, or soon after
// anything arrives on the socket, so a network that comes back is used again
// without waiting for a rebind. Sans-I/O: time is handed in.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>

#include "webrtc/transport/tcp_transport.hpp"
#include "wire/instant.hpp"
#include "wire/socket_addr.hpp"

namespace zelko::webrtc::peer_connection {

class ParkedSockets {
 public:
  static constexpr std::chrono::seconds kRetry{1};
  // A datagram arriving brings the next try this close to the last one, no closer:
  // a friend's voice arrives a hundred times a second.
  static constexpr std::chrono::milliseconds kAfterArrival{100};

  struct Unparked {
    wire::Duration parked_for{};
    std::uint64_t dropped = 0;  // datagrams not sent meanwhile, the failed tries included
  };

  bool empty() const { return parked_.empty(); }
  bool contains(const wire::SocketAddr& local) const { return parked_.contains(local); }
  // A send of n datagrams from local failed with an unreachable network. True when
  // that parks it (it was not parked); they count as dropped either way.
  bool park(const wire::SocketAddr& local, wire::Instant now, std::uint64_t n = 1);
  // Whether the next datagram of a parked socket is to be tried at now.
  bool try_due(const wire::SocketAddr& local, wire::Instant now) const;
  // The try is being made: the next one is due a retry period later.
  void tried(const wire::SocketAddr& local, wire::Instant now);
  void dropped(const wire::SocketAddr& local, std::uint64_t n = 1);
  // A send from local left the socket: a parked socket is parked no longer.
  std::optional<Unparked> sent(const wire::SocketAddr& local, wire::Instant now);
  void arrived(const wire::SocketAddr& local);
  void clear() { parked_.clear(); }

 private:
  struct Parked {
    wire::Instant since;
    wire::Instant last_try;
    wire::Instant next_try;
    std::uint64_t dropped = 0;
  };
  std::map<wire::SocketAddr, Parked, transport::SocketAddrLess> parked_;
};

}  // namespace zelko::webrtc::peer_connection
