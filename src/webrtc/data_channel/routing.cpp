/*
 * Sorts events by what is known of their channel id: a registered queue takes one by try_send
 * unless older ones are pending, a retired id loses it, and an unknown id has it held under the
 * caps. deliver makes that choice for a new event and flush makes it again for held ones, so a
 * channel registered late gets its backlog at the next flush. The receivers' mutex guards the
 * queue and retired maps; the pending map has no lock of its own, so its calls must not overlap.
 */
#include "webrtc/data_channel/routing.hpp"

#include "base/log.hpp"

namespace zelko::webrtc::data_channel {

namespace {
constexpr std::string_view kTarget = "webrtc::peer_connection::driver";

void log_no_live_receiver(DataChannelId id) {
  ZLOG_DEBUG(kTarget, fmt::format("data channel {} has no live receiver", id));
}
}  // namespace

// Lifts an earlier retirement even when the new sender is refused. Events already held for the id
// are not moved here; they wait for the next flush.
bool DataChannelReceivers::register_queue(DataChannelId id, EventSender sender) {
  MutexLock lock(mutex_);
  retired_.erase(id);
  auto it = queues_.find(id);
  if (it == queues_.end()) {
    queues_.emplace(id, std::move(sender));
    return true;
  }
  if (!it->second.is_closed()) return false;  // the new sender is dropped here
  it->second = std::move(sender);
  return true;
}

// Events already pending for the id stay there until a flush sees the retirement and clears them.
void DataChannelReceivers::retire(DataChannelId id) {
  if (!mutex_.try_lock()) return;
  MutexLock lock(mutex_, std::adopt_lock);
  queues_.erase(id);
  retired_.insert(id);
}

// Forgets retirements too, so a later event of a formerly retired id is held under the caps again
// instead of being dropped.
void DataChannelReceivers::clear() {
  std::unordered_map<DataChannelId, EventSender> gone;
  {
    MutexLock lock(mutex_);
    gone.swap(queues_);
    retired_.clear();
  }
  // The senders close their queues outside the lock.
}

std::vector<std::pair<DataChannelId, EventSender>> DataChannelReceivers::snapshot() const {
  MutexLock lock(mutex_);
  return {queues_.begin(), queues_.end()};
}

bool DataChannelReceivers::registered(DataChannelId id) const {
  MutexLock lock(mutex_);
  return queues_.contains(id);
}

Delivery PendingDataChannelEvents::deliver(DataChannelReceivers& receivers, DataChannelId id,
                                           DataChannelEvent event) {
  UniqueLock lock(receivers.mutex_);
  auto queue = receivers.queues_.find(id);
  // An entry here means older events are waiting, so even a queue with room is passed by; sending
  // now would let this event overtake them.
  if (auto held = pending_.find(id); held != pending_.end()) {
    if (queue != receivers.queues_.end()) {
      held->second.push_back(std::move(event));
      return Delivery::Buffered;
    }
    if (receivers.retired_.contains(id)) {
      // Unlocked first, so the log call does not keep other users of the receivers waiting.
      lock.unlock();
      log_no_live_receiver(id);
      return Delivery::Dropped;
    }
    return hold_unregistered(id, std::move(event)) ? Delivery::Buffered : Delivery::Dropped;
  }
  if (queue != receivers.queues_.end()) {
    auto refused = queue->second.try_send(std::move(event));
    if (!refused) return Delivery::Delivered;
    if (refused->first == TrySendError::Full) {
      pending_[id].push_back(std::move(refused->second));
      return Delivery::Buffered;
    }
    lock.unlock();
    log_no_live_receiver(id);
    return Delivery::Dropped;
  }
  if (receivers.retired_.contains(id)) {
    lock.unlock();
    log_no_live_receiver(id);
    return Delivery::Dropped;
  }
  return hold_unregistered(id, std::move(event)) ? Delivery::Buffered : Delivery::Dropped;
}

// With 256 events held for one channel its 257th is refused; four channels holding 256 each reach
// 1024, and a fifth channel's first event is refused as well.
bool PendingDataChannelEvents::hold_unregistered(DataChannelId id, DataChannelEvent event) {
  auto& held = pending_[id];
  if (held.size() >= kUnregisteredPerChannel || unregistered_total_ >= kUnregisteredTotal) {
    ++dropped_[id];
    // The lookup above may just have created this entry. Left empty, it would make empty() false
    // and turn deliver away from the queue.
    if (held.empty()) pending_.erase(id);
    return false;
  }
  held.push_back(std::move(event));
  ++unregistered_total_;
  return true;
}

void PendingDataChannelEvents::append(DataChannelId id, std::deque<DataChannelEvent> events) {
  if (events.empty()) return;
  auto& held = pending_[id];
  for (auto& e : events) held.push_back(std::move(e));
}

std::deque<DataChannelEvent> PendingDataChannelEvents::take(DataChannelId id) {
  auto it = pending_.find(id);
  if (it == pending_.end()) return {};
  auto events = std::move(it->second);
  pending_.erase(it);
  return events;
}

std::size_t PendingDataChannelEvents::pending_for(DataChannelId id) const {
  auto it = pending_.find(id);
  return it == pending_.end() ? 0 : it->second.size();
}

bool PendingDataChannelEvents::flush(DataChannelReceivers& receivers, wire::Instant now) {
  bool still_held = false;
  {
    MutexLock lock(receivers.mutex_);
    // Recounted from zero, because take, append and a late registration change what is held
    // without adjusting the total.
    unregistered_total_ = 0;
    for (auto it = pending_.begin(); it != pending_.end();) {
      auto& held = it->second;
      auto queue = receivers.queues_.find(it->first);
      if (queue != receivers.queues_.end()) {
        while (!held.empty()) {
          // The event leaves the deque before the outcome is known; on Full it is put back at the
          // front, which keeps the order.
          auto refused = queue->second.try_send(std::move(held.front()));
          if (!refused) {
            held.pop_front();
            continue;
          }
          if (refused->first == TrySendError::Full) {
            held.front() = std::move(refused->second);
            still_held = true;
          } else {
            held.clear();  // the reader is gone
          }
          break;
        }
      } else if (receivers.retired_.contains(it->first)) {
        held.clear();
      } else {
        unregistered_total_ += held.size();
      }
      it = held.empty() ? pending_.erase(it) : std::next(it);
    }
  }
  report_drops(now);
  return still_held;
}

// Counts gather while a warning is held back: 3 drops reported at 0 s and 5 more at 4 s give a
// second line, with 5, at the first flush from 10 s on.
void PendingDataChannelEvents::report_drops(wire::Instant now) {
  if (dropped_.empty()) return;
  if (last_warn_ && wire::elapsed_since(now, *last_warn_) < kDropWarnSpacing) return;
  for (const auto& [id, count] : dropped_) {
    ZLOG_WARN(kTarget,
              fmt::format("data channel {}: dropped {} event(s) with no registered receiver", id, count));
  }
  dropped_.clear();
  last_warn_ = now;
}

}  // namespace zelko::webrtc::data_channel
