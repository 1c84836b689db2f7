/*
 * Starts the refresh and permission timers of a new allocation and works out how often it must be
 * refreshed.
 */
#include "turn/relay.hpp"

#include <fmt/format.h>

#include "base/log.hpp"

namespace zelko::turn {

TurnRelay::TurnRelay(wire::Instant now, wire::SocketAddr relayed_addr, std::vector<std::uint8_t> key,
                     std::string nonce_text, wire::Duration lifetime_, std::optional<wire::Duration> interval)
    : integrity_key(std::move(key)),
      nonce(std::move(nonce_text)),
      lifetime(lifetime_),
      refresh_interval(interval),
      relayed(relayed_addr) {
  ZLOG_DEBUG("melsor::client::relay",
             fmt::format("initial lifetime: {} seconds",
                         std::chrono::duration_cast<std::chrono::seconds>(lifetime).count()));
  refresh_at = now + refresh_period();
  permission_refresh_at = now + kPermissionRefresh;
}

wire::Duration TurnRelay::refresh_period() const {
  // A 600 s lifetime gives 300 s, and a 60 s interval cuts that to 60 s. The floor comes last, so
  // it also raises a tiny interval, and a zero lifetime cannot leave the timer permanently due.
  wire::Duration period = lifetime / 2;
  if (refresh_interval && *refresh_interval < period) period = *refresh_interval;
  if (period <= std::chrono::seconds(1)) period = std::chrono::seconds(1);
  return period;
}

}  // namespace zelko::turn
