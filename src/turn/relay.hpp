#pragma once
// One allocation a client obtained: the relayed address and what keeps it alive
// (lifetime, refresh and permission timers, the server's nonce, the key).
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "turn/hashing.hpp"
#include "wire/instant.hpp"
#include "wire/socket_addr.hpp"

namespace zelko::turn {

enum class PermissionState : std::uint8_t { Idle, Permitted };

inline constexpr wire::Duration kPermissionRefresh = std::chrono::seconds(120);

struct TurnRelay {
  TurnRelay(wire::Instant now, wire::SocketAddr relayed, std::vector<std::uint8_t> key, std::string nonce,
            wire::Duration lifetime, std::optional<wire::Duration> refresh_interval);

  // Half the lifetime, or the configured interval when shorter; never below 1 s.
  wire::Duration refresh_period() const;

  std::vector<std::uint8_t> integrity_key;
  std::string nonce;
  wire::Duration lifetime;
  wire::Instant refresh_at;
  wire::Instant permission_refresh_at;
  std::optional<wire::Duration> refresh_interval;
  wire::SocketAddr relayed;
  std::unordered_map<wire::SocketAddr, PermissionState, SocketAddrHash> permissions;
  bool releasing = false;
};

}  // namespace zelko::turn
