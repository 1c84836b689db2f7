#pragma once
// The built-in socket objects DefaultRuntime hands out: non-blocking native
// descriptors registered with an io_context, readiness through async_wait,
// then the system call.
#include <memory>

#include "webrtc/runtime/runtime.hpp"

namespace zelko::webrtc::runtime {

Result<std::shared_ptr<AsyncUdpSocket>> wrap_builtin_udp(const Executor& ex, UniqueFd fd);
Result<std::shared_ptr<TcpListenerHandle>> wrap_builtin_listener(const Executor& ex, UniqueFd fd);
boost::asio::awaitable<Result<std::shared_ptr<TcpStreamHandle>>> connect_builtin_tcp(SocketAddr addr);

}  // namespace zelko::webrtc::runtime
