#pragma once
// The command line's rehearsal knobs for the peer sockets: a window in which every datagram
// vanishes, sockets killed for good, random incoming loss, sends only to the TURN servers and
// the network impairment. One set per process, made by its entry (or by an engine started
// without one) and shared by every peer socket; written once or rarely, read without locks.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "voice/records/ids.hpp"
#include "voice/rehearsal/impairment.hpp"
#include "wire/socket_addr.hpp"

namespace zelko::voice::sockets {

class SocketKnobs {
 public:
  SocketKnobs();
  SocketKnobs(const SocketKnobs&) = delete;
  SocketKnobs& operator=(const SocketKnobs&) = delete;

  // A new socket number, 1 upwards in creation order.
  std::uint64_t next_socket_id();

  // Incoming batches are discarded at random at this percentage (clamped to 0..100; NaN is 0).
  void set_random_loss(float percent);
  // The random loss in parts per million.
  std::uint32_t random_loss_ppm() const;
  // One draw of the random-loss generator for a received batch: true to discard it.
  bool random_loss_discards();

  // Every socket that exists now stays dead; sockets made later work.
  void kill_existing_sockets();
  bool socket_dead(std::uint64_t id) const;

  // Every datagram, both ways, vanishes for this long from now.
  void drop_everything_for(Duration length);
  bool drop_window_active() const;

  // Sends may go only to these addresses (the TURN servers); a second call is ignored.
  void set_direct_fails(std::vector<wire::SocketAddr> allowed);
  // True when the direct-fails list is set and does not hold the destination (same IP and port).
  bool direct_fails_blocks(const wire::SocketAddr& destination) const;

  ImpairmentSlot& impairment() { return impairment_; }
  const ImpairmentSlot& impairment() const { return impairment_; }

 private:
  // Milliseconds since this set was made, never 0.
  std::uint64_t drop_clock_ms() const;

  const Instant zero_;
  std::atomic<std::uint64_t> last_id_{0};
  std::atomic<std::uint64_t> dead_upto_{0};
  std::atomic<std::uint32_t> loss_ppm_{0};
  std::atomic<std::uint64_t> loss_rng_{0x9e3779b97f4a7c15ULL};
  std::atomic<std::uint64_t> drop_until_ms_{0};  // on the drop clock; 0: no window

  std::once_flag direct_once_;
  std::atomic<bool> direct_set_{false};
  std::vector<wire::SocketAddr> direct_;  // written once, before direct_set_

  ImpairmentSlot impairment_;
};

}  // namespace zelko::voice::sockets
