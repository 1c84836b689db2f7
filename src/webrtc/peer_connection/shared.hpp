#pragma once
// The state a peer connection's operations, the handles it gives out and its
// Driver share. The stack sits behind a plain mutex held for single stack calls
// only, never across a wait; the maps each have their own.
//
// Lock order of a connection, outermost first (a lock may be taken while only
// those above it are held; none is held across a wait):
//   0. the RTP ring's send token        (the Driver's whenever it is not parked, across its
//                                        waits too; a pusher takes it only when free, with
//                                        nothing held, and never waits for it)
//   1. transceivers_mutex               (install_sender holds it through set_sender)
//   2. stack_mutex                      (then, inside the stack, the SCTP library lock)
//   3. a transceiver's sender or receiver cell
//   4. local_tracks_mutex, remote_tracks_mutex   (never both)
//   5. a local track's description, binding or RTCP inbox; a remote track's record or its
//      RTP sink (held while the sink runs, which takes no lock of the connection)
//   6. the queues' own locks (channels, notifies)
// The deepest path: install_sender -> get_parameters (stack) -> sender cell ->
// local tracks -> the track's description (its id).
#include <atomic>
#include <boost/asio/strand.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>

#include "base/thread_safety.hpp"
#include "webrtc/data_channel/routing.hpp"
#include "webrtc/media_stream/rtp_outbox.hpp"
#include "webrtc/media_stream/track_remote_static_rtp.hpp"
#include "webrtc/peer_connection/driver_command.hpp"
#include "webrtc/peer_connection/event_handler.hpp"
#include "webrtc/peer_connection/stack_ports.hpp"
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
  PeerConnectionShared(runtime::RuntimePtr runtime, EventHandlerPtr handler, StackPorts stack,
                       CommandSender commands, std::uint64_t data_channel_buffer_limit,
                       bool rebind_on_restart);

  // Runs f under the stack lock with the port f takes (StackPump& for the
  // Driver, SessionPort&, DataChannelPort&, ...), or with every port for
  // f(StackPorts&) where one answer needs two. Never wait inside f.
  template <class F>
  auto with_stack(F&& f) EXCLUDES(stack_mutex) {
    MutexLock lock(stack_mutex);
    if constexpr (std::is_invocable_v<F&, StackPump&>) {
      return f(*stack.pump);
    } else if constexpr (std::is_invocable_v<F&, SessionPort&>) {
      return f(*stack.session);
    } else if constexpr (std::is_invocable_v<F&, TransceiverPort&>) {
      return f(*stack.transceivers);
    } else if constexpr (std::is_invocable_v<F&, SenderPort&>) {
      return f(*stack.senders);
    } else if constexpr (std::is_invocable_v<F&, ReceiverPort&>) {
      return f(*stack.receivers);
    } else if constexpr (std::is_invocable_v<F&, DataChannelPort&>) {
      return f(*stack.data_channels);
    } else if constexpr (std::is_invocable_v<F&, TransportPort&>) {
      return f(*stack.transports);
    } else {
      static_assert(std::is_invocable_v<F&, StackPorts&>, "with_stack takes one port or StackPorts&");
      return f(stack);
    }
  }

  runtime::RuntimePtr runtime;
  EventHandlerPtr handler;
  std::atomic<std::uint64_t> yield_counter{0};
  std::uint64_t data_channel_buffer_limit;  // all ones: no limit

  Mutex stack_mutex ACQUIRED_AFTER(transceivers_mutex);  // may be taken with transceivers held
  StackPorts stack GUARDED_BY(stack_mutex);

  Mutex transceivers_mutex;  // taken first: nothing of the connection is held
  std::unordered_map<std::uint64_t, std::shared_ptr<rtp_transceiver::RtpTransceiver>> transceivers
      GUARDED_BY(transceivers_mutex);

  CommandSender commands;
  // The local tracks' RTP on its way to the Driver, apart from the commands.
  const media_stream::RtpOutboxPtr rtp_outbox = std::make_shared<media_stream::RtpOutbox>();

  data_channel::DataChannelReceivers data_channels;

  // May be taken with transceivers and a receiver cell held, never with local tracks.
  Mutex remote_tracks_mutex ACQUIRED_AFTER(stack_mutex);
  std::unordered_map<std::string, RemoteTrackEntry> remote_tracks GUARDED_BY(remote_tracks_mutex);

  // May be taken with transceivers and a sender cell held, never with remote tracks.
  Mutex local_tracks_mutex ACQUIRED_AFTER(stack_mutex);
  std::unordered_map<std::string, LocalRtcpSink> local_tracks GUARDED_BY(local_tracks_mutex);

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
  // Our RTP datagrams as the Driver met the network: those a socket took and those
  // that never left (an unreachable network, a failed send, no socket any more).
  std::atomic<std::uint64_t> rtp_out{0};
  std::atomic<std::uint64_t> rtp_unsent{0};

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
