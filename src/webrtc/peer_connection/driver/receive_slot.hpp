#pragma once
// One UDP socket's receive as a long-lived operation of the Driver's select:
// a task on the Driver's strand waits for one batch of up to kGroups datagram
// groups into the slot's buffers (room for more than one tells a socket that
// says so that the read emptied it), parks the outcome and rings the Driver's
// doorbell, then waits to be re-armed.
// Nothing is cancelled between passes; dropping the slot cancels the receive.
#include <array>
#include <boost/asio/cancellation_signal.hpp>
#include <memory>
#include <optional>
#include <vector>

#include "base/doorbell.hpp"
#include "webrtc/runtime/runtime.hpp"
#include "webrtc/runtime/socket.hpp"

namespace zelko::webrtc::peer_connection {

class ReceiveSlot {
 public:
  static constexpr std::size_t kGroups = 2;

  struct Outcome {
    Result<std::size_t> result;  // the groups received
    std::array<runtime::UdpRecvMeta, kGroups> meta;
  };

  ReceiveSlot(const runtime::Executor& ex, std::shared_ptr<runtime::AsyncUdpSocket> socket,
              wire::SocketAddr local, std::size_t buffer_size, DoorbellPtr doorbell);
  ~ReceiveSlot();
  ReceiveSlot(const ReceiveSlot&) = delete;
  ReceiveSlot& operator=(const ReceiveSlot&) = delete;

  bool ready() const;
  // The parked outcome; the buffers hold its bytes until the next rearm.
  Outcome take();
  // Group i's buffer, as large as the largest coalesced group.
  std::span<const std::uint8_t> buffer(std::size_t i) const;
  // Lets the watch receive again, on the Driver's strand. AtOnce: the socket
  // was found empty, so the watch goes on to its wait before this returns (no
  // hand-over through the scheduler per datagram); call it only once every
  // read of this wake-up is done. Later: the watch goes on after the Driver
  // yields, so a busy socket cannot keep the Driver from other work.
  enum class Rearm { AtOnce, Later };
  void rearm(Rearm how);

  const wire::SocketAddr& local() const { return local_; }
  const std::shared_ptr<runtime::AsyncUdpSocket>& socket() const { return socket_; }

 private:
  struct State;
  static boost::asio::awaitable<void> watch(std::shared_ptr<State> state);
  static boost::asio::awaitable<void> wait_rearm(std::shared_ptr<State> state);

  std::shared_ptr<runtime::AsyncUdpSocket> socket_;
  wire::SocketAddr local_;
  std::shared_ptr<State> state_;
};

}  // namespace zelko::webrtc::peer_connection
