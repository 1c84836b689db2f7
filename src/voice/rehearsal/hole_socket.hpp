#pragma once
// HoleSocket: a peer socket with the rehearsal knobs and the network impairment in front.
// Dropped datagrams are reported as sent; delayed ones wait in time-ordered queues (a
// drain task for sending, a hold for receiving) and may leave twice. With nothing set
// it forwards everything as it is.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "voice/rehearsal/impairment.hpp"
#include "voice/rehearsal/socket_knobs.hpp"
#include "webrtc/runtime/runtime.hpp"
#include "webrtc/runtime/socket.hpp"

namespace zelko::voice::sockets {

namespace rt = webrtc::runtime;

class HoleSocket final : public rt::AsyncUdpSocket {
 public:
  // The socket gets the knobs' next socket number; delayed sends run on `ex`.
  HoleSocket(std::shared_ptr<rt::AsyncUdpSocket> inner, rt::Executor ex, std::shared_ptr<SocketKnobs> knobs);

  std::uint64_t id() const { return id_; }

  std::string debug_text() const override;
  Result<rt::SocketAddr> local_addr() const override { return inner_->local_addr(); }
  boost::asio::awaitable<Result<std::size_t>> send_batch(const rt::UdpTransmit& transmit) override;
  boost::asio::awaitable<Result<std::size_t>> recv_batch(std::span<const std::span<std::uint8_t>> bufs,
                                                         std::span<rt::UdpRecvMeta> meta) override;
  std::optional<Result<std::size_t>> try_recv_batch(std::span<const std::span<std::uint8_t>> bufs,
                                                    std::span<rt::UdpRecvMeta> meta) override;
  std::optional<Result<std::size_t>> try_send_batch(const rt::UdpTransmit& transmit) override;
  std::size_t max_transmit_segments() const override { return inner_->max_transmit_segments(); }
  std::size_t max_receive_segments() const override { return inner_->max_receive_segments(); }
  // The inner socket's hint, unless held datagrams may come due without it.
  std::optional<bool> known_empty() const override {
    if (incoming_impaired()) return std::nullopt;
    return inner_->known_empty();
  }

  struct Held {
    Instant release;
    std::uint64_t seq = 0;
    rt::UdpRecvMeta meta;
    std::vector<std::uint8_t> data;
  };
  struct Pending {
    Instant release;
    std::uint64_t seq = 0;
    rt::SocketAddr destination;
    std::optional<std::uint8_t> ecn;
    std::optional<std::size_t> segment_size;
    std::optional<rt::IpAddr> src_ip;
    std::vector<std::uint8_t> contents;
    std::uint8_t copies = 1;
  };
  struct Outbox {
    std::mutex mutex;
    std::vector<Pending> queue;  // a min-heap by (release, seq)
    std::uint64_t seq = 0;
    bool draining = false;
  };

 private:
  enum class SendRoute : std::uint8_t { Pass, Swallowed };
  enum class Taken : std::uint8_t { AsItIs, Held };

  SendRoute route_send(const rt::UdpTransmit& transmit);
  bool incoming_impaired() const;
  // The drop window, a dead socket or the random loss discard a received batch.
  bool knobs_discard() const;
  // A received batch under the impairment: passed on as it is, or taken into the hold.
  Taken take_received(std::span<const std::span<std::uint8_t>> bufs, std::span<rt::UdpRecvMeta> meta,
                      std::size_t filled, Instant received);
  // One due datagram from the hold into the first buffer.
  std::optional<std::size_t> deliver_due(std::span<const std::span<std::uint8_t>> bufs,
                                         std::span<rt::UdpRecvMeta> meta);
  std::optional<Instant> next_release() const;

  std::shared_ptr<rt::AsyncUdpSocket> inner_;
  rt::Executor ex_;
  std::shared_ptr<SocketKnobs> knobs_;
  std::uint64_t id_;
  mutable std::mutex hold_mutex_;
  std::vector<Held> hold_;  // a min-heap by (release, seq)
  std::uint64_t hold_seq_ = 0;
  std::shared_ptr<Outbox> outbox_;
};

}  // namespace zelko::voice::sockets
