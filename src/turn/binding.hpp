/*
 * Stores the channel bindings a TURN client makes, with the state and times its send path reads to
 * decide when to bind again; callers change a binding in place through the reference or pointer
 * returned.
 */
#pragma once
// Channel numbers bound to peers: 0x4000 .. 0x7FFF handed out in turn, wrapping.
#include <cstdint>
#include <string>
#include <unordered_map>

#include "wire/instant.hpp"
#include "wire/socket_addr.hpp"

namespace zelko::turn {

enum class BindingState : std::uint8_t { Idle, Requested, Ready, Refreshing, Failed };

struct ChannelBinding {
  // Both times start at creation; afterwards attempted_at moves with each bind request and
  // refreshed_at with each success response.
  wire::Instant refreshed_at;
  wire::Instant attempted_at;
  wire::SocketAddr peer;
  std::uint16_t number = 0;
  BindingState state = BindingState::Idle;
};

class BindingManager {
 public:
  ChannelBinding& create(wire::Instant now, const wire::SocketAddr& peer);
  ChannelBinding* find_by_peer(const wire::SocketAddr& peer);
  ChannelBinding* find_by_number(std::uint16_t number);
  std::uint16_t next_number() const { return next_; }

 private:
  std::unordered_map<std::uint16_t, std::string> by_number_;
  std::unordered_map<std::string, ChannelBinding> by_peer_;
  std::uint16_t next_ = 0x4000;
};

}  // namespace zelko::turn
