#pragma once
// One STUN Binding exchange as a sans-I/O transaction: the request is sent at
// once and retransmitted after 300 ms, doubling each time, at most 7 times; after
// the last one the client waits 16 time-outs before giving up.
#include <chrono>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "wire/datagram.hpp"
#include "wire/transaction_id.hpp"

namespace zelko::wire::stun {

struct BindingClientConfig {
  Duration rto = std::chrono::milliseconds(300);
  unsigned max_retransmissions = 7;
  std::string software;  // empty: no SOFTWARE attribute
};

class BindingClient {
 public:
  BindingClient(Instant now, SocketAddr local, SocketAddr server, BindingClientConfig config = {});

  std::optional<StampedDatagram> poll_outgoing();
  // None once the exchange is over.
  std::optional<Instant> poll_timeout() const;
  void handle_timeout(Instant now);
  // True when the datagram answered this transaction (success or error); other
  // datagrams are left for the caller.
  bool handle_read(const StampedDatagram& datagram);

  bool done() const { return result_.has_value(); }
  // The mapped address, or why the exchange failed ("timed out", an error response,
  // a malformed answer). None while it runs.
  const std::optional<Result<SocketAddr>>& result() const { return result_; }
  const TransactionId& transaction_id() const { return tid_; }

 private:
  void queue_request(Instant now);

  BindingClientConfig config_;
  SocketAddr local_;
  SocketAddr server_;
  TransactionId tid_;
  std::vector<std::uint8_t> request_;
  std::optional<StampedDatagram> pending_;
  Instant next_deadline_;
  unsigned retransmissions_ = 0;
  Duration interval_;
  std::optional<Result<SocketAddr>> result_;
};

}  // namespace zelko::wire::stun
