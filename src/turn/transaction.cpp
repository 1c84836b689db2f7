/*
 * Keeps the open requests and drives their retransmission from instants the caller passes in. The
 * first send goes straight to the caller's queue; later ones wait in each transaction's own queue
 * until poll_transmit gathers them. A transaction leaves the table through remove, or by expiring,
 * which queues a TimedOut event. The caller is expected to wait until earliest_deadline and then
 * call handle_timeout.
 */
#include "turn/transaction.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/log.hpp"
#include "turn/message_text.hpp"
#include "wire/stun_message.hpp"

namespace zelko::turn {
namespace {

constexpr Duration kReliableTimeout = std::chrono::seconds(39) + std::chrono::milliseconds(500);

StampedDatagram datagram(Instant now, const SocketAddr& local, const SocketAddr& peer, bool reliable,
                         const std::vector<std::uint8_t>& bytes) {
  StampedDatagram d;
  d.now = now;
  d.transport.local_addr = local;
  d.transport.peer_addr = peer;
  d.transport.transport_protocol = reliable ? wire::TransportProtocol::Tcp : wire::TransportProtocol::Udp;
  d.payload = bytes;
  return d;
}

// The id fills bytes 8 to 19 of the STUN header, after type, length and magic cookie. A message
// shorter than a header leaves the id as constructed.
TransactionId id_of(const std::vector<std::uint8_t>& message) {
  TransactionId id;
  if (message.size() >= wire::stun::kHeaderSize) std::copy_n(message.begin() + 8, 12, id.bytes.begin());
  return id;
}

}  // namespace

TransactionId TurnTransactionMap::start(Instant now, std::vector<std::uint8_t> message, SocketAddr local,
                                        SocketAddr destination, TurnTransactionKind kind,
                                        std::uint64_t rto_ms, bool reliable,
                                        std::deque<StampedDatagram>& first_sends,
                                        std::uint8_t stale_nonce_retries) {
  const TransactionId id = id_of(message);
  // The values follow the field order of TurnTransaction, and now only fills the deadline until
  // the next line sets it. message is moved from here on, so later code reads t.message.
  TurnTransaction t{id, std::move(kind), destination,         local, std::move(message), now, rto_ms,
                    0,  reliable,        stale_nonce_retries, {}};
  t.deadline = reliable ? now + kReliableTimeout : now + std::chrono::milliseconds(rto_ms);
  if (zelko::log::enabled(zelko::log::Level::Trace, "melsor::client")) {
    const auto type = t.message.size() >= 2 ? wire::stun::MessageType::from_value(static_cast<std::uint16_t>(
                                                  t.message[0] << 8 | t.message[1]))
                                            : wire::stun::MessageType{};
    ZLOG_TRACE("melsor::client", fmt::format("start {} transaction {} to {}", type_text(type),
                                             id.debug_text(), destination.to_string()));
  }
  first_sends.push_back(datagram(now, local, destination, reliable, t.message));
  // Comes after the first send has copied t.message, since t is moved away here. An open
  // transaction with the same id is replaced.
  table_.insert_or_assign(id, std::move(t));
  return id;
}

void TurnTransactionMap::handle_timeout(Instant now) {
  // Collected first and erased after the loop, because erasing the current entry would invalidate
  // the iterator in use.
  std::vector<TransactionId> exhausted;
  for (auto& [id, t] : table_) {
    if (t.n_rtx >= kMaxExpiries || t.deadline > now) continue;
    if (t.reliable) {
      // No resend on a reliable transport: the first expiry jumps to the limit and ends the
      // transaction.
      t.n_rtx = kMaxExpiries;
    } else {
      t.n_rtx += 1;
      // Starting from 200 ms the waits are 200, 400, 800 and then four times 1600 ms, which makes
      // six retransmissions and a time-out after 7.8 s if calls are prompt.
      t.rto_ms = std::min(2 * t.rto_ms, kMaxRtoMs);
      if (t.n_rtx < kMaxExpiries) {
        ZLOG_TRACE("melsor::client::transaction",
                   fmt::format("retransmitting transaction {} to {} (n_rtx={})", id.debug_text(),
                               t.destination.to_string(), t.n_rtx));
        t.outgoing.push_back(datagram(now, t.local, t.destination, false, t.message));
      }
      // Counted from now, not from the old deadline, so a late call shifts the schedule and does
      // not cause a burst of resends.
      t.deadline = now + std::chrono::milliseconds(t.rto_ms);
    }
    if (t.n_rtx >= kMaxExpiries) exhausted.push_back(id);
  }
  for (const auto& id : exhausted) {
    table_.erase(id);
    events_.emplace_back(std::in_place_type<event::TimedOut>, event::TimedOut{id});
  }
}

std::optional<StampedDatagram> TurnTransactionMap::poll_transmit() {
  // Once gathered into outgoing_, a datagram is still sent even if its transaction is removed; one
  // still in t.outgoing is dropped with it. The table is unordered, so no order holds between
  // transactions.
  for (auto& [id, t] : table_) {
    while (!t.outgoing.empty()) {
      outgoing_.push_back(std::move(t.outgoing.front()));
      t.outgoing.pop_front();
    }
  }
  if (outgoing_.empty()) return std::nullopt;
  auto d = std::move(outgoing_.front());
  outgoing_.pop_front();
  return d;
}

std::optional<Instant> TurnTransactionMap::earliest_deadline() const {
  std::optional<Instant> earliest;
  for (const auto& [id, t] : table_)
    if (t.n_rtx < kMaxExpiries && (!earliest || t.deadline < *earliest)) earliest = t.deadline;
  return earliest;
}

// Hands over the whole transaction, so a duplicate answer with the same id finds nothing.
std::optional<TurnTransaction> TurnTransactionMap::remove(const TransactionId& id) {
  auto it = table_.find(id);
  if (it == table_.end()) return std::nullopt;
  auto t = std::move(it->second);
  table_.erase(it);
  return t;
}

std::optional<TurnEvent> TurnTransactionMap::poll_event() {
  if (events_.empty()) return std::nullopt;
  auto e = std::move(events_.front());
  events_.pop_front();
  return e;
}

}  // namespace zelko::turn
