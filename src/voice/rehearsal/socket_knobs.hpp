#pragma once
// The command line's process-wide rehearsal knobs for the peer sockets: a window in which
// every datagram vanishes, sockets killed for good, random incoming loss and sends only to
// the TURN servers. Written once or rarely, read by every socket without locks.
#include <cstdint>
#include <vector>

#include "voice/records/ids.hpp"
#include "wire/socket_addr.hpp"

namespace zelko::voice::sockets {

// A new process-wide socket number, 1 upwards in creation order.
std::uint64_t next_socket_id();

// Incoming batches are discarded at random at this percentage (clamped to 0..100; NaN is 0).
void set_random_loss(float percent);
// The random loss in parts per million.
std::uint32_t random_loss_ppm();
// One draw of the random-loss generator for a received batch: true to discard it.
bool random_loss_discards();

// Every socket that exists now stays dead; sockets made later work.
void kill_existing_sockets();
bool socket_dead(std::uint64_t id);

// Every datagram, both ways, vanishes for this long from now.
void drop_everything_for(Duration length);
bool drop_window_active();

// Sends may go only to these addresses (the TURN servers); a second call is ignored.
void set_direct_fails(std::vector<wire::SocketAddr> allowed);
// True when the direct-fails list is set and does not hold the destination (same IP and port).
bool direct_fails_blocks(const wire::SocketAddr& destination);

}  // namespace zelko::voice::sockets
