#include "voice/rehearsal/socket_knobs.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <optional>

namespace zelko::voice::sockets {
namespace {

std::atomic<std::uint64_t> g_last_id{0};
std::atomic<std::uint64_t> g_dead_upto{0};
std::atomic<std::uint32_t> g_loss_ppm{0};
std::atomic<std::uint64_t> g_loss_rng{0x9e3779b97f4a7c15ULL};
std::atomic<std::uint64_t> g_drop_until_ms{0};  // on the drop clock; 0: no window

std::once_flag g_direct_once;
std::atomic<bool> g_direct_set{false};
std::vector<wire::SocketAddr> g_direct;  // written once, before g_direct_set

// Milliseconds on a monotonic clock whose zero is its first use (never 0 once read).
std::uint64_t drop_clock_ms() {
  static const Instant zero = Clock::now();
  return static_cast<std::uint64_t>(
             std::chrono::duration_cast<std::chrono::milliseconds>(age(zero, Clock::now())).count()) +
         1;
}

}  // namespace

std::uint64_t next_socket_id() { return g_last_id.fetch_add(1, std::memory_order_relaxed) + 1; }

void set_random_loss(float percent) {
  const double p = std::isnan(percent) ? 0.0 : std::clamp(static_cast<double>(percent), 0.0, 100.0);
  g_loss_ppm.store(static_cast<std::uint32_t>(p * 10000.0), std::memory_order_relaxed);
}

std::uint32_t random_loss_ppm() { return g_loss_ppm.load(std::memory_order_relaxed); }

bool random_loss_discards() {
  const std::uint32_t rate = random_loss_ppm();
  if (rate == 0) return false;
  // Plain load and store: a lost update between two sockets only repeats a draw.
  std::uint64_t x = g_loss_rng.load(std::memory_order_relaxed);
  x ^= x << 13;
  x ^= x >> 7;
  x ^= x << 17;
  g_loss_rng.store(x, std::memory_order_relaxed);
  return x % 1'000'000 < rate;
}

void kill_existing_sockets() {
  g_dead_upto.store(g_last_id.load(std::memory_order_relaxed), std::memory_order_relaxed);
}

bool socket_dead(std::uint64_t id) { return id <= g_dead_upto.load(std::memory_order_relaxed); }

void drop_everything_for(Duration length) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::max(length, Duration::zero())).count();
  g_drop_until_ms.store(drop_clock_ms() + static_cast<std::uint64_t>(ms), std::memory_order_relaxed);
}

bool drop_window_active() {
  const std::uint64_t until = g_drop_until_ms.load(std::memory_order_relaxed);
  return until != 0 && drop_clock_ms() < until;
}

void set_direct_fails(std::vector<wire::SocketAddr> allowed) {
  std::call_once(g_direct_once, [&] {
    g_direct = std::move(allowed);
    g_direct_set.store(true, std::memory_order_release);
  });
}

bool direct_fails_blocks(const wire::SocketAddr& destination) {
  if (!g_direct_set.load(std::memory_order_acquire)) return false;
  return std::none_of(g_direct.begin(), g_direct.end(), [&](const wire::SocketAddr& a) {
    return a.ip == destination.ip && a.port == destination.port;
  });
}

}  // namespace zelko::voice::sockets
