#pragma once
// The state a peer connection's operations, the handles it gives out and its
// Driver share. The stack sits behind a plain mutex held for single stack calls
// only, never across a wait; the maps each have their own.
#include <atomic>
#include <boost/asio/strand.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "webrtc/data_channel/routing.hpp"
#include "webrtc/media_stream/track_remote_static_rtp.hpp"
#include "webrtc/peer_connection/driver_command.hpp"
#include "webrtc/peer_connection/event_handler.hpp"
#include "webrtc/peer_connection/stack_port.hpp"
#include "webrtc/runtime/primitives.hpp"
#include "webrtc/runtime/runtime.hpp"

namespace zelko::webrtc::rtp_transceiver {
class RtpTransceiver;
}

namespace zelko::webrtc::peer_connection {

inline constexpr std::string_view kConnectionClosed = "connection closed";

// A remote track's queue as the Driver fills it.
struct RemoteTrackEntry {
  media_stream::TrackEventSender events;
  media_stream::TrackRemotePtr track;
};

// A local track's RTCP queue; lists go in only once the application reads.
struct LocalRtcpSink {
  runtime::Sender<interceptor::RtcpList> queue;
  std::shared_ptr<std::atomic<bool>> wanted;
};

struct PeerConnectionShared {
  PeerConnectionShared(runtime::RuntimePtr runtime, EventHandlerPtr handler, std::unique_ptr<StackPort> stack,
                       CommandSender commands, std::uint64_t data_channel_buffer_limit,
                       bool rebind_on_restart);

  // Runs f(StackPort&) under the stack lock; never wait inside f.
  template <class F>
  auto with_stack(F&& f) {
    std::lock_guard lock(stack_mutex);
    return f(*stack);
  }

  runtime::RuntimePtr runtime;
  EventHandlerPtr handler;
  std::atomic<std::uint64_t> yield_counter{0};
  std::uint64_t data_channel_buffer_limit;  // all ones: no limit

  std::mutex stack_mutex;
  std::unique_ptr<StackPort> stack;

  std::mutex transceivers_mutex;
  std::unordered_map<std::uint64_t, std::shared_ptr<rtp_transceiver::RtpTransceiver>> transceivers;

  CommandSender commands;

  data_channel::DataChannelReceivers data_channels;

  std::mutex remote_tracks_mutex;
  std::unordered_map<std::string, RemoteTrackEntry> remote_tracks;

  std::mutex local_tracks_mutex;
  std::unordered_map<std::string, LocalRtcpSink> local_tracks;

  // Rung by a data channel's reader after it made room while events are held back.
  runtime::Notify data_channel_wake;
  // Fired by the Driver after each pass and when it ends, and by close: a
  // sender waiting for a channel's buffered amount to fall looks again.
  runtime::Notify progress;

  std::atomic<bool> write_notify_pending{false};
  std::atomic<bool> closed{false};
  std::atomic<bool> data_channel_events_pending{false};
  std::atomic<bool> rebind_pending{false};
  const bool rebind_on_restart;

  // Queues WriteNotify unless one is pending; every 128th call that finds one
  // pending yields to the runtime.
  boost::asio::awaitable<void> notify_write_once();

  // The strand the Driver runs on, set before it starts. A call made from
  // inside the Driver (an event-handler callback) runs on it.
  std::optional<boost::asio::strand<runtime::Executor>> driver_strand;
  bool called_from_own_driver() const { return driver_strand && driver_strand->running_in_this_thread(); }

  // Empties the three queue registries one at a time, so every reader sees its queue end.
  void clear_registries();
};

using SharedPtr = std::shared_ptr<PeerConnectionShared>;
using WeakShared = std::weak_ptr<PeerConnectionShared>;

}  // namespace zelko::webrtc::peer_connection
