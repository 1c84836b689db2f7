/*
 * Runs one gathering cycle. A pending configuration is applied to the gatherer and the relayer
 * first, so the candidates that follow come from the new servers. Then the cycle flags are reset,
 * TCP candidates are offered, and the gatherer and the relayer are awaited in turn. A failure in
 * either is logged and the rest still runs.
 */
#include "base/log.hpp"
#include "webrtc/peer_connection/driver/driver.hpp"
#include "webrtc/peer_connection/driver/driver_log.hpp"

namespace zelko::webrtc::peer_connection {

boost::asio::awaitable<void> Driver::gather() {
  if (pending_configuration_) {
    auto pending = std::move(*pending_configuration_);
    pending_configuration_.reset();
    gatherer_->reconfigure(pending.ice_servers, pending.ice_transport_policy);
    // A refusal here is only logged: the new servers and policy are still recorded below as the
    // current ones.
    if (auto r = relayer_->update_configuration(pending.ice_servers, pending.ice_transport_policy); !r)
      ZLOG_ERROR(kDriverTarget, fmt::format("Failed to gather relay candidates: {}", r.error().display()));
    ice_servers_ = std::move(pending.ice_servers);
    policy_ = pending.ice_transport_policy;
  }
  cycle_open_ = true;
  gatherer_finished_ = false;
  relayer_finished_ = false;

  const auto stack_policy =
      shared_->with_stack([](StackPump& s) { return s.get_configuration().ice_transport_policy; });
  // Under a Relay policy no TCP candidate is offered.
  if (stack_policy != stack::RTCIceTransportPolicy::Relay) {
    for (const auto& c : tcp_->local_candidates())
      add_local_candidate(c, "TCP LocalIceCandidate", "Failed to add TCP local candidate");
  }

  if (!gatherer_->is_gathering()) {
    if (auto r = co_await gatherer_->gather(); !r)
      ZLOG_ERROR(kDriverTarget, fmt::format("Failed to gather ice gathering: {}", r.error().display()));
  }

  // The relayer goes by its own state: a cycle in progress goes on, a finished
  // one offers its relay candidates again and finishes once more.
  auto relayed = co_await relayer_->gather();
  if (!relayed)
    ZLOG_ERROR(kDriverTarget,
               fmt::format("Failed to gather relay candidates: {}", relayed.error().display()));
}

}  // namespace zelko::webrtc::peer_connection
