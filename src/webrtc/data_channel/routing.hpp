#pragma once
// Routing of data-channel events from the Driver to the channels' queues.
// Delivery never waits: an event that finds its queue full waits in the
// Driver's pending map and follows, in order, once the reader makes room. Only
// channels the stack announced whose queue is not registered yet are buffered
// for later, under a cap per channel and per connection; events of a channel
// whose handle the application dropped are dropped at once.
#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/channel.hpp"
#include "base/thread_safety.hpp"
#include "webrtc/data_channel/data_channel_event.hpp"
#include "wire/instant.hpp"

namespace zelko::webrtc::data_channel {

// Buffering limits for channels without a registered queue.
inline constexpr std::size_t kUnregisteredPerChannel = 256;
inline constexpr std::size_t kUnregisteredTotal = 1024;
// At most one "dropped" warning per connection in this time.
inline constexpr std::chrono::seconds kDropWarnSpacing{10};

using EventSender = Sender<DataChannelEvent>;

// Channel id -> sending end of its queue; shared by the connection's
// operations, its data-channel handles and its Driver.
class DataChannelReceivers {
 public:
  // True when sender is now the channel's queue: a registered queue with a
  // live reader stays (the new one is dropped), one whose reader is gone is
  // replaced.
  bool register_queue(DataChannelId id, EventSender sender);
  // The handle of the channel was dropped: its queue goes and later events of
  // the channel are dropped on arrival. Without waiting for the lock: a busy
  // lock leaves the queue registered (its closed reader still drops events).
  void retire(DataChannelId id);
  void clear();

  std::vector<std::pair<DataChannelId, EventSender>> snapshot() const;
  bool registered(DataChannelId id) const;

 private:
  friend class PendingDataChannelEvents;
  // Only the queues' own locks are taken while it is held.
  mutable Mutex mutex_;
  std::unordered_map<DataChannelId, EventSender> queues_ GUARDED_BY(mutex_);
  std::unordered_set<DataChannelId> retired_ GUARDED_BY(mutex_);
};

enum class Delivery { Delivered, Buffered, Dropped };

// The Driver's held-back events, channel id -> events oldest first.
class PendingDataChannelEvents {
 public:
  // One event: behind the channel's pending events when it has some, else
  // into its queue; a full queue, or a channel not registered yet, holds it
  // back. Dropped events get a DEBUG line.
  Delivery deliver(DataChannelReceivers& receivers, DataChannelId id, DataChannelEvent event);
  // Puts events back behind whatever the channel now has pending.
  void append(DataChannelId id, std::deque<DataChannelEvent> events);
  std::deque<DataChannelEvent> take(DataChannelId id);

  // Retries the held-back events; true when a registered channel still has
  // events waiting for room. Reports the buffering drops (rate-limited WARN).
  bool flush(DataChannelReceivers& receivers, wire::Instant now);

  bool empty() const { return pending_.empty(); }
  std::size_t pending_for(DataChannelId id) const;

 private:
  // False when a cap refused the event (it is counted as dropped).
  bool hold_unregistered(DataChannelId id, DataChannelEvent event);
  void report_drops(wire::Instant now);

  std::unordered_map<DataChannelId, std::deque<DataChannelEvent>> pending_;
  std::size_t unregistered_total_ = 0;
  std::unordered_map<DataChannelId, std::size_t> dropped_;
  std::optional<wire::Instant> last_warn_;
};

}  // namespace zelko::webrtc::data_channel
