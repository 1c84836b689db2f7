/*
 * Keeps the rehearsal switches in atomics, so one thread can set them while others query them
 * without a lock. Relaxed order is enough for the lone numbers; the list of allowed addresses
 * needs the release and acquire pair around its flag.
 */
#include "voice/rehearsal/socket_knobs.hpp"

#include <algorithm>
#include <cmath>

namespace zelko::voice::sockets {

SocketKnobs::SocketKnobs() : zero_(Clock::now()) {}

std::uint64_t SocketKnobs::drop_clock_ms() const {
  // The added 1 keeps 0 free to mean "no window" in drop_until_ms_.
  return static_cast<std::uint64_t>(
             std::chrono::duration_cast<std::chrono::milliseconds>(age(zero_, Clock::now())).count()) +
         1;
}

std::uint64_t SocketKnobs::next_socket_id() { return last_id_.fetch_add(1, std::memory_order_relaxed) + 1; }

void SocketKnobs::set_random_loss(float percent) {
  // NaN is caught first because clamp would let it through to the integer cast. One percent is
  // 10000 ppm, so 2.5 becomes 25000.
  const double p = std::isnan(percent) ? 0.0 : std::clamp(static_cast<double>(percent), 0.0, 100.0);
  loss_ppm_.store(static_cast<std::uint32_t>(p * 10000.0), std::memory_order_relaxed);
}

std::uint32_t SocketKnobs::random_loss_ppm() const { return loss_ppm_.load(std::memory_order_relaxed); }

bool SocketKnobs::random_loss_discards() {
  const std::uint32_t rate = random_loss_ppm();
  if (rate == 0) return false;
  // Plain load and store: a lost update between two sockets only repeats a draw.
  std::uint64_t x = loss_rng_.load(std::memory_order_relaxed);
  // A xorshift step: a state other than 0 never turns into 0, so the seed must not be 0.
  x ^= x << 13;
  x ^= x >> 7;
  x ^= x << 17;
  loss_rng_.store(x, std::memory_order_relaxed);
  return x % 1'000'000 < rate;
}

void SocketKnobs::kill_existing_sockets() {
  // Numbers rise in creation order, so one mark is enough: with 7 as the last, 1 to 7 are dead and
  // 8 works.
  dead_upto_.store(last_id_.load(std::memory_order_relaxed), std::memory_order_relaxed);
}

bool SocketKnobs::socket_dead(std::uint64_t id) const {
  return id <= dead_upto_.load(std::memory_order_relaxed);
}

void SocketKnobs::drop_everything_for(Duration length) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::max(length, Duration::zero())).count();
  // Replaces a window still running, even with a shorter one.
  drop_until_ms_.store(drop_clock_ms() + static_cast<std::uint64_t>(ms), std::memory_order_relaxed);
}

bool SocketKnobs::drop_window_active() const {
  const std::uint64_t until = drop_until_ms_.load(std::memory_order_relaxed);
  return until != 0 && drop_clock_ms() < until;
}

void SocketKnobs::set_direct_fails(std::vector<wire::SocketAddr> allowed) {
  std::call_once(direct_once_, [&] {
    direct_ = std::move(allowed);
    direct_set_.store(true, std::memory_order_release);
  });
}

bool SocketKnobs::direct_fails_blocks(const wire::SocketAddr& destination) const {
  if (!direct_set_.load(std::memory_order_acquire)) return false;
  // Once set, an empty list blocks every destination.
  return std::none_of(direct_.begin(), direct_.end(), [&](const wire::SocketAddr& a) {
    return a.ip == destination.ip && a.port == destination.port;
  });
}

}  // namespace zelko::voice::sockets
