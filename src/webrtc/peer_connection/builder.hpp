#pragma once
// Builds a peer connection: its stack, its shared state and its Driver task,
// and waits for the Driver to report that its sockets are bound.
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "webrtc/peer_connection/peer_connection.hpp"
#include "webrtc/transport/turn_relayer.hpp"

namespace zelko::webrtc::peer_connection {

inline constexpr std::string_view kNoEventHandler = "io error: no event handler found";

struct PeerConnectionBuilder {
  stack::StackConfig stack_config;
  std::vector<std::string> udp_bind_addresses{"0.0.0.0:0"};
  std::vector<std::string> tcp_bind_addresses;
  std::optional<wire::Duration> turn_refresh_interval;
  bool mdns = false;
  std::shared_ptr<const wire::crypto::Provider> crypto;  // none: the built-in provider
  runtime::RuntimePtr runtime;                           // none: the built-in runtime
  EventHandlerPtr handler;
  std::size_t reactor_pool_size = 0;
  bool rebind_on_restart = false;
  std::uint64_t data_channel_buffer_limit = ~std::uint64_t{0};  // 0 also means no limit
  std::shared_ptr<transport::TurnTimeouts> turn_timeouts;  // counts the TURN time-outs; none: not counted

  boost::asio::awaitable<Result<PeerConnectionPtr>> build();
  // The same over stack ports of the caller's (the stack configuration is unused).
  boost::asio::awaitable<Result<PeerConnectionPtr>> build_with(StackPorts stack);
};

}  // namespace zelko::webrtc::peer_connection
