/*
 * Builds the single-datagram send and receive on the virtual batch operations, passing their
 * errors on unchanged. The caller's memory must stay valid until the awaitable completes.
 */
#include "webrtc/runtime/socket.hpp"

namespace zelko::webrtc::runtime {

boost::asio::awaitable<Result<void>> AsyncUdpSocket::send(std::span<const std::uint8_t> bytes,
                                                          SocketAddr destination) {
  UdpTransmit t;
  t.destination = destination;
  t.contents = bytes;
  auto r = co_await send_batch(t);
  if (!r) co_return std::unexpected(r.error());
  co_return Result<void>{};
}

boost::asio::awaitable<Result<std::pair<std::size_t, SocketAddr>>> AsyncUdpSocket::recv(
    std::span<std::uint8_t> buffer) {
  // recv_batch needs one meta record per buffer, so both arrays have one element and record 0
  // describes the result.
  std::span<std::uint8_t> bufs[1] = {buffer};
  UdpRecvMeta meta[1];
  auto r = co_await recv_batch(bufs, meta);
  if (!r) co_return std::unexpected(r.error());
  co_return std::pair{meta[0].len, meta[0].addr};
}

}  // namespace zelko::webrtc::runtime
