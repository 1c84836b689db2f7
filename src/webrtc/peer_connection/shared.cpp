/*
 * Holds the parts of the shared connection state that need more than a header line: wake-ups of
 * the Driver merged behind one flag, and the emptying of the queue registries.
 */
#include "webrtc/peer_connection/shared.hpp"

namespace zelko::webrtc::peer_connection {

// A buffer_limit of 0 means no limit and is stored as the largest 64-bit value.
PeerConnectionShared::PeerConnectionShared(runtime::RuntimePtr runtime_in, EventHandlerPtr handler_in,
                                           StackPorts stack_in, CommandSender commands_in,
                                           std::uint64_t buffer_limit, bool rebind)
    : runtime(std::move(runtime_in)),
      handler(std::move(handler_in)),
      data_channel_buffer_limit(buffer_limit == 0 ? ~std::uint64_t{0} : buffer_limit),
      stack(std::move(stack_in)),
      commands(std::move(commands_in)),
      rebind_on_restart(rebind) {}

boost::asio::awaitable<void> PeerConnectionShared::notify_write_once() {
  if (!write_notify_pending.exchange(true)) {
    (void)commands.try_send(command::WriteNotify{});
    co_return;
  }
  const auto old = yield_counter.fetch_add(1, std::memory_order_relaxed);
  // The counter starts at 0, so the yields fall where old is 127, 255 and so on.
  if ((old & 0x7F) == 0x7F) co_await runtime->yield_now();
}

void PeerConnectionShared::clear_registries() {
  data_channels.clear();
  {
    // Declared outside the lock's scope, so the swapped-out entries are destroyed after the mutex
    // is released.
    std::unordered_map<std::string, RemoteTrackEntry> gone;
    {
      MutexLock lock(remote_tracks_mutex);
      gone.swap(remote_tracks);
    }
  }
  std::unordered_map<std::string, LocalRtcpSink> gone;
  {
    MutexLock lock(local_tracks_mutex);
    gone.swap(local_tracks);
  }
}

}  // namespace zelko::webrtc::peer_connection
