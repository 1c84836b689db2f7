/*
 * Carries control messages to the debug recorder and runs its loop. The loop alternates a pass
 * over the tap ring with a short wait on the channel, so recording goes on while no message comes.
 * A pass drains records into the history, lets the cut rules see their echo figures and then cuts
 * if one is due. The recorder's state has no lock of its own and is driven by the loop; only the
 * channel's shared state is guarded by a mutex.
 */
#include "voice/audio_control/debug_recorder.hpp"

#include <chrono>

#include "base/log.hpp"

namespace zelko::voice::debugaudio {
namespace {

constexpr std::string_view kRecorderTarget = "zelko_client::voice::debugaudio";

}  // namespace

// Both ends own this jointly, so either may be destroyed first; the two flags tell the survivor
// that its partner has gone.
struct ControlSender::Shared {
  Mutex mutex;  // taken alone: neither end holds another lock when it sends or waits
  std::condition_variable ready;
  std::deque<DebugControl> queue GUARDED_BY(mutex);
  bool sender_gone GUARDED_BY(mutex) = false;
  bool receiver_gone GUARDED_BY(mutex) = false;
};

std::pair<ControlSender, ControlReceiver> make_control_channel() {
  auto shared = std::make_shared<ControlSender::Shared>();
  return {ControlSender(shared), ControlReceiver(shared)};
}

void ControlSender::close() {
  if (!shared_) return;
  {
    MutexLock lock(shared_->mutex);
    shared_->sender_gone = true;
  }
  shared_->ready.notify_all();
  // Letting go of the state makes a second close harmless, as when the destructor follows a move
  // assignment.
  shared_.reset();
}

ControlSender& ControlSender::operator=(ControlSender&& other) noexcept {
  if (this != &other) {
    // The old channel is closed first, so a receiver waiting on it wakes and sees its end.
    close();
    shared_ = std::move(other.shared_);
  }
  return *this;
}

ControlSender::~ControlSender() { close(); }

// True means the message was queued, not that it has been acted on: a receiver that ends later
// discards what is left.
bool ControlSender::send(DebugControl message) {
  if (!shared_) return false;
  {
    MutexLock lock(shared_->mutex);
    if (shared_->receiver_gone) return false;
    shared_->queue.push_back(std::move(message));
  }
  shared_->ready.notify_one();
  return true;
}

ControlReceiver::~ControlReceiver() {
  if (!shared_) return;
  MutexLock lock(shared_->mutex);
  shared_->receiver_gone = true;
  shared_->queue.clear();
}

std::variant<DebugControl, ControlReceiver::Closed, ControlReceiver::Timeout> ControlReceiver::recv(
    Duration wait) {
  // One fixed deadline for the whole call: a wake-up without a message does not lengthen the wait.
  const auto until = std::chrono::steady_clock::now() + wait;
  UniqueLock lock(shared_->mutex);
  while (shared_->queue.empty() && !shared_->sender_gone) {
    if (lock.wait_until(shared_->ready, until) == std::cv_status::timeout) break;
  }
  // The queue is looked at before sender_gone, so a StopRecorder sent just before the sender
  // closes is still delivered. It also catches a message that arrived right at the timeout.
  if (!shared_->queue.empty()) {
    DebugControl message = std::move(shared_->queue.front());
    shared_->queue.pop_front();
    return message;
  }
  if (shared_->sender_gone) return Closed{};
  return Timeout{};
}

Recorder::Recorder(audio::debugtap::TapConsumer tap, audio::debugtap::CaptureMeta meta, CaptureSink sink)
    : tap_(std::move(tap)), meta_(std::move(meta)), sink_(std::move(sink)) {}

void Recorder::drain(Instant now) {
  if (!tap_) return;
  audio::debugtap::TapRecord record;
  std::vector<FrameFigures> figures;
  while (tap_.pop(record)) {
    history_.push(record);
    figures.push_back({record.leaking, record.unremoved});
  }
  // All frames of this drain share one start time, from which their cut delay is counted.
  for (const auto reason : rules_.on_frames(figures, now)) {
    ZLOG_INFO(kRecorderTarget, "audio debug: something to record",
              log::field("reason", engine::capture_reason_text(reason)));
  }
}

void Recorder::cut(engine::CaptureReason reason) {
  // Returning before on_captured leaves the trouble mark in place, since nothing was recorded.
  if (history_.count() == 0) return;
  meta_.reason = std::string(engine::capture_reason_text(reason));
  audio::debugtap::CapturePair pair = audio::debugtap::capture_pair(meta_, history_, history_.count());
  rules_.on_captured();
  ZLOG_INFO(kRecorderTarget, "audio debug: recording cut", log::field("reason", meta_.reason),
            log::field("seconds", pair.seconds), log::field("bytes", pair.wav.size()));
  if (sink_) {
    sink_(engine::DebugCapture{std::move(pair.wav),
                               std::vector<std::uint8_t>(pair.json.begin(), pair.json.end()), reason});
  }
}

void Recorder::pass(Instant now) {
  // Draining first puts the newest records into the history before a due cut copies it.
  drain(now);
  if (auto reason = rules_.take_due(now)) cut(*reason);
}

void Recorder::stop(bool call_ended, Instant now) {
  drain(now);
  if (auto reason = rules_.on_stop(call_ended, now)) cut(*reason);
}

void recorder_loop(Recorder& recorder, ControlReceiver& control) {
  using namespace std::chrono_literals;
  while (true) {
    recorder.pass(Clock::now());
    auto message = control.recv(20ms);
    if (std::holds_alternative<ControlReceiver::Timeout>(message)) continue;
    if (auto* m = std::get_if<DebugControl>(&message)) {
      if (auto* cut = std::get_if<CutRequest>(m)) {
        recorder.on_cut_request(cut->reason, Clock::now());
        // Goes straight to the next pass. A HeardEcho request at 10 s is cut by the first pass at
        // or after 12 s, if the spacing allows.
        continue;
      }
      recorder.stop(std::get<StopRecorder>(*m).call_ended, Clock::now());
    } else {
      // A vanished sender says nothing about the call, so the ring is drained but no call-end
      // capture is made.
      recorder.stop(false, Clock::now());  // the engine is gone
    }
    break;
  }
  ZLOG_DEBUG(kRecorderTarget, "audio debug recorder ending");
}

}  // namespace zelko::voice::debugaudio
