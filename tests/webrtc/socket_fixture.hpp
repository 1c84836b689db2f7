#pragma once
// Loopback sockets and an io_context runner for the socket tests.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <optional>

#include "webrtc/runtime/fd.hpp"
#include "webrtc/runtime/sys_addr.hpp"
#include "wire/socket_addr.hpp"

namespace zelko::webrtc::socket_test {

inline wire::SocketAddr loopback(std::uint16_t port = 0) {
  return wire::SocketAddr{wire::IpAddr::v4({127, 0, 0, 1}), port};
}

// A socket of `type` bound to 127.0.0.1 on a port the system picks.
inline runtime::UniqueFd bound_socket(int type, wire::SocketAddr* bound = nullptr) {
  runtime::UniqueFd fd(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
  auto addr = runtime::to_sys(loopback());
  EXPECT_EQ(::bind(fd.get(), addr.get(), addr.len), 0);
  if (bound) *bound = *runtime::local_address_of(fd.get());
  return fd;
}

inline runtime::UniqueFd listening_socket(wire::SocketAddr* bound) {
  auto fd = bound_socket(SOCK_STREAM, bound);
  EXPECT_EQ(::listen(fd.get(), 16), 0);
  return fd;
}

// Runs the coroutine on `io` until it ends (at most `limit`).
template <class F>
bool run_coroutine(boost::asio::io_context& io, F&& body,
                   std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  bool done = false;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        co_await body();
        done = true;
      },
      boost::asio::detached);
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done && std::chrono::steady_clock::now() < end) {
    io.run_for(std::chrono::milliseconds(5));
    io.restart();
  }
  return done;
}

}  // namespace zelko::webrtc::socket_test
