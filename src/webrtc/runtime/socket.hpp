#pragma once
// The socket interfaces the Driver does all its network I/O through. Every
// object is shared (std::shared_ptr) and usable from any thread; an operation
// that may wait is an awaitable. Application runtimes may wrap the built-in
// sockets (the voice engine puts its impairment in front of them).
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "base/error.hpp"
#include "webrtc/runtime/udp.hpp"

namespace zelko::webrtc::runtime {

class AsyncUdpSocket {
 public:
  virtual ~AsyncUdpSocket() = default;

  virtual std::string debug_text() const = 0;
  virtual Result<SocketAddr> local_addr() const = 0;

  // Waits until the socket is writable and sends the whole transmit; the
  // number of bytes handed over. A segmented run the system refuses is sent
  // again one datagram at a time (segmentation stays off for this socket).
  virtual boost::asio::awaitable<Result<std::size_t>> send_batch(const UdpTransmit& transmit) = 0;
  // Waits until datagrams are there and fills at most one entry per buffer;
  // the number of filled entries. `meta` has as many records as `bufs`.
  virtual boost::asio::awaitable<Result<std::size_t>> recv_batch(
      std::span<const std::span<std::uint8_t>> bufs, std::span<UdpRecvMeta> meta) = 0;
  // One attempt without waiting: nothing when the socket is not ready.
  virtual std::optional<Result<std::size_t>> try_recv_batch(std::span<const std::span<std::uint8_t>> bufs,
                                                            std::span<UdpRecvMeta> meta) = 0;
  virtual std::optional<Result<std::size_t>> try_send_batch(const UdpTransmit& transmit) = 0;

  virtual std::size_t max_transmit_segments() const = 0;
  virtual std::size_t max_receive_segments() const = 0;

  // True when the last read found the queue empty (nothing, or fewer groups
  // than it had room for), so a further read now would find nothing; false
  // when it may not have; none when the socket cannot tell. Only a hint: a
  // receive still sees what arrives later.
  virtual std::optional<bool> known_empty() const { return std::nullopt; }

  // One datagram, no ECN, no segmentation, the system's source address.
  boost::asio::awaitable<Result<void>> send(std::span<const std::uint8_t> bytes, SocketAddr destination);
  // One datagram group into one buffer: (length, sender).
  boost::asio::awaitable<Result<std::pair<std::size_t, SocketAddr>>> recv(std::span<std::uint8_t> buffer);
};

class TcpStreamHandle {
 public:
  virtual ~TcpStreamHandle() = default;
  virtual std::string debug_text() const = 0;
  // At most buffer.size() bytes; 0 when the peer closed its sending side.
  virtual boost::asio::awaitable<Result<std::size_t>> read(std::span<std::uint8_t> buffer) = 0;
  // Every byte, in order; a zero-byte send is "failed to write any bytes".
  virtual boost::asio::awaitable<Result<void>> write_all(std::span<const std::uint8_t> bytes) = 0;
  virtual Result<SocketAddr> local_addr() const = 0;
  virtual Result<SocketAddr> peer_addr() const = 0;
};

struct AcceptedStream {
  std::shared_ptr<TcpStreamHandle> stream;
  SocketAddr peer;
};

class TcpListenerHandle {
 public:
  virtual ~TcpListenerHandle() = default;
  virtual std::string debug_text() const = 0;
  virtual boost::asio::awaitable<Result<AcceptedStream>> accept() = 0;
  virtual Result<SocketAddr> local_addr() const = 0;
};

}  // namespace zelko::webrtc::runtime
