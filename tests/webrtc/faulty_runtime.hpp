#pragma once
// The built-in runtime with every UDP socket wrapped in a FaultySocket: sends
// and receives that fail on command, sends without waiting that would block,
// and a record of every receive the Driver made.
#include <fmt/format.h>

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "webrtc/runtime/default_runtime.hpp"
#include "webrtc/runtime/runtime.hpp"

namespace zelko::webrtc::testing {

namespace asio = boost::asio;

struct SocketFaults {
  std::optional<int> send_errno;
  std::optional<int> recv_errno;
  int sends_tried = 0;  // waiting sends (the Driver's)
  // Sends without waiting (a pusher's in the Driver's stead): they fail so, or every
  // n-th of them would block (0: none does).
  std::optional<int> try_send_errno;
  int try_would_block_every = 0;
  int tries = 0;
  // Every receive the Driver made: "wait:N" for a receive that waited, "try:N"
  // or "try:-" for a read without waiting; each read hands over one datagram.
  std::vector<std::string> reads;
};

class FaultySocket final : public runtime::AsyncUdpSocket {
 public:
  FaultySocket(std::shared_ptr<runtime::AsyncUdpSocket> inner, std::shared_ptr<SocketFaults> faults)
      : inner_(std::move(inner)), faults_(std::move(faults)) {}
  std::string debug_text() const override { return "FaultySocket"; }
  Result<wire::SocketAddr> local_addr() const override { return inner_->local_addr(); }
  asio::awaitable<Result<std::size_t>> send_batch(const runtime::UdpTransmit& t) override {
    ++faults_->sends_tried;
    if (faults_->send_errno) co_return std::unexpected(Error::from_os(*faults_->send_errno));
    co_return co_await inner_->send_batch(t);
  }
  asio::awaitable<Result<std::size_t>> recv_batch(std::span<const std::span<std::uint8_t>> bufs,
                                                  std::span<runtime::UdpRecvMeta> meta) override {
    if (faults_->recv_errno) co_return std::unexpected(Error::from_os(*faults_->recv_errno));
    auto got = co_await inner_->recv_batch(bufs.first(1), meta.first(1));
    faults_->reads.push_back(got ? fmt::format("wait:{}", *got) : "wait:error");
    co_return got;
  }
  std::optional<Result<std::size_t>> try_recv_batch(std::span<const std::span<std::uint8_t>> bufs,
                                                    std::span<runtime::UdpRecvMeta> meta) override {
    auto got = inner_->try_recv_batch(bufs.first(1), meta.first(1));
    faults_->reads.push_back(got && *got ? fmt::format("try:{}", **got) : "try:-");
    return got;
  }
  std::optional<Result<std::size_t>> try_send_batch(const runtime::UdpTransmit& t) override {
    ++faults_->tries;
    if (faults_->try_send_errno)
      return Result<std::size_t>(std::unexpected(Error::from_os(*faults_->try_send_errno)));
    if (faults_->try_would_block_every > 0 && faults_->tries % faults_->try_would_block_every == 0)
      return std::nullopt;
    return inner_->try_send_batch(t);
  }
  std::size_t max_transmit_segments() const override { return inner_->max_transmit_segments(); }
  std::size_t max_receive_segments() const override { return inner_->max_receive_segments(); }

 private:
  std::shared_ptr<runtime::AsyncUdpSocket> inner_;
  std::shared_ptr<SocketFaults> faults_;
};

// The built-in runtime, with every UDP socket wrapped in a FaultySocket.
class FaultyRuntime final : public runtime::Runtime {
 public:
  explicit FaultyRuntime(std::shared_ptr<SocketFaults> faults) : faults_(std::move(faults)) {}
  std::string debug_text() const override { return "FaultyRuntime"; }
  runtime::TaskHandle spawn(const runtime::Executor& ex, runtime::Task t) override {
    return inner_->spawn(ex, std::move(t));
  }
  runtime::TaskHandle spawn_on_reactor(std::size_t n, const runtime::Executor& ex, runtime::Task t) override {
    return inner_->spawn_on_reactor(n, ex, std::move(t));
  }
  Result<std::shared_ptr<runtime::AsyncUdpSocket>> wrap_udp_socket(const runtime::Executor& ex,
                                                                   runtime::UniqueFd fd) override {
    auto s = inner_->wrap_udp_socket(ex, std::move(fd));
    if (!s) return s;
    return std::make_shared<FaultySocket>(*s, faults_);
  }
  Result<std::shared_ptr<runtime::TcpListenerHandle>> wrap_tcp_listener(const runtime::Executor& ex,
                                                                        runtime::UniqueFd fd) override {
    return inner_->wrap_tcp_listener(ex, std::move(fd));
  }
  asio::awaitable<Result<std::shared_ptr<runtime::TcpStreamHandle>>> connect_tcp(
      wire::SocketAddr a) override {
    return inner_->connect_tcp(a);
  }
  asio::awaitable<Result<std::vector<wire::SocketAddr>>> resolve_host(std::string text) override {
    return inner_->resolve_host(std::move(text));
  }
  wire::Instant now() const override { return inner_->now(); }
  asio::awaitable<void> sleep(wire::Duration d) override { return inner_->sleep(d); }
  std::unique_ptr<runtime::Interval> interval(wire::Duration p) override { return inner_->interval(p); }
  void block_on(runtime::Task t) override { inner_->block_on(std::move(t)); }
  asio::awaitable<void> yield_now() override { return inner_->yield_now(); }
  std::string_view name() const override { return "faulty"; }

 private:
  runtime::RuntimePtr inner_ = runtime::default_runtime();
  std::shared_ptr<SocketFaults> faults_;
};

}  // namespace zelko::webrtc::testing
