#pragma once
// One STUN Binding exchange from a local socket to a STUN server, sans-I/O:
// sent at once, resent after 300 ms x (n + 1) for the n-th resend, at most 7
// resends, then a time-out; a matching response ends it.
#include <deque>
#include <optional>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "wire/datagram.hpp"
#include "wire/transaction_id.hpp"

namespace zelko::webrtc::transport {

using wire::Instant;
using wire::SocketAddr;
using wire::StampedDatagram;

struct SocketPairLess {
  bool operator()(const std::pair<SocketAddr, SocketAddr>& a,
                  const std::pair<SocketAddr, SocketAddr>& b) const;
};

class StunBinding {
 public:
  enum class EventKind { Response, Timeout, TransactionStopped, AgentClosed };
  struct Event {
    EventKind kind;
    std::vector<std::uint8_t> response;  // the raw response for Response
  };

  // Fails only when the request cannot be encoded.
  static Result<StunBinding> start(Instant now, SocketAddr local, SocketAddr server);

  std::optional<StampedDatagram> poll_transmit();
  // The next deadline while the exchange runs.
  std::optional<Instant> poll_timeout() const;
  // Raises the clock to `now` (never back); a deadline passes strictly after it.
  void handle_timeout(Instant now);
  // True when the datagram is the answer to this exchange.
  bool handle_read(const StampedDatagram& d);
  std::optional<Event> poll_event();
  void close();
  bool closed() const { return closed_; }

  const SocketAddr& local() const { return local_; }
  const SocketAddr& server() const { return server_; }
  const wire::stun::TransactionId& transaction_id() const { return tid_; }
  unsigned retransmissions() const { return retransmissions_; }

 private:
  StunBinding() = default;
  void queue_request();

  SocketAddr local_;
  SocketAddr server_;
  wire::stun::TransactionId tid_;
  std::vector<std::uint8_t> request_;
  Instant clock_{};
  Instant deadline_{};
  unsigned retransmissions_ = 0;
  bool closed_ = false;
  bool ended_ = false;
  std::deque<StampedDatagram> outgoing_;
  std::deque<Event> events_;
};

// XOR-MAPPED-ADDRESS of a Binding success response.
Result<SocketAddr> xor_mapped_address(std::span<const std::uint8_t> response);

}  // namespace zelko::webrtc::transport
