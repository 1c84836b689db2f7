/*
 * Holds one entry per parked address with its try times and its count of drops. A try moves
 * next_try a full kRetry ahead, an arrival can only bring it nearer, and a successful send removes
 * the entry.
 */
#include "webrtc/peer_connection/driver/parked_sockets.hpp"

#include <algorithm>

namespace zelko::webrtc::peer_connection {

bool ParkedSockets::park(const wire::SocketAddr& local, wire::Instant now, std::uint64_t n) {
  // An existing entry is left as it is, so since keeps the first failure.
  auto [it, parked] = parked_.try_emplace(local, Parked{now, now, now + kRetry, 0});
  it->second.dropped += n;
  return parked;
}

bool ParkedSockets::try_due(const wire::SocketAddr& local, wire::Instant now) const {
  auto it = parked_.find(local);
  return it != parked_.end() && now >= it->second.next_try;
}

void ParkedSockets::tried(const wire::SocketAddr& local, wire::Instant now) {
  if (auto it = parked_.find(local); it != parked_.end()) {
    it->second.last_try = now;
    it->second.next_try = now + kRetry;
  }
}

void ParkedSockets::dropped(const wire::SocketAddr& local, std::uint64_t n) {
  if (auto it = parked_.find(local); it != parked_.end()) it->second.dropped += n;
}

std::optional<ParkedSockets::Unparked> ParkedSockets::sent(const wire::SocketAddr& local, wire::Instant now) {
  auto it = parked_.find(local);
  if (it == parked_.end()) return std::nullopt;
  Unparked out{wire::elapsed_since(now, it->second.since), it->second.dropped};
  parked_.erase(it);
  return out;
}

void ParkedSockets::arrived(const wire::SocketAddr& local) {
  // After a try at 0 ms the next is due at 1000. An arrival at 30 ms makes that 100, and further
  // arrivals change nothing; one at 400 makes the try due at once.
  if (auto it = parked_.find(local); it != parked_.end())
    it->second.next_try = std::min(it->second.next_try, it->second.last_try + kAfterArrival);
}

}  // namespace zelko::webrtc::peer_connection
