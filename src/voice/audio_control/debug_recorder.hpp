#pragma once
// The debug-audio recorder: keeps the last 20 s of the echo canceller's signals from the
// tap ring and cuts captures by the cut rules. The thread body is recorder_loop; Recorder
// is its state, driven with the time passed in.
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

#include "audio/debug_tap.hpp"
#include "base/thread_safety.hpp"
#include "voice/audio_control/debug_audio.hpp"
#include "voice/records/event.hpp"

namespace zelko::voice::debugaudio {

struct CutRequest {
  engine::CaptureReason reason;
};
struct StopRecorder {
  bool call_ended = false;  // the call left the audio: a last capture may be cut
};
using DebugControl = std::variant<CutRequest, StopRecorder>;

// A plain blocking channel, engine to recorder; the receiver sees it closed once the sender is gone.
class ControlSender;
class ControlReceiver;
std::pair<ControlSender, ControlReceiver> make_control_channel();

class ControlSender {
 public:
  ControlSender() = default;
  ControlSender(ControlSender&&) noexcept = default;
  ControlSender& operator=(ControlSender&&) noexcept;
  ~ControlSender();
  // False when the recorder has already ended.
  bool send(DebugControl message);

 private:
  struct Shared;
  friend std::pair<ControlSender, ControlReceiver> make_control_channel();
  friend class ControlReceiver;
  explicit ControlSender(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  void close();
  std::shared_ptr<Shared> shared_;
};

class ControlReceiver {
 public:
  ControlReceiver() = default;
  ControlReceiver(ControlReceiver&&) noexcept = default;
  ~ControlReceiver();
  struct Closed {};
  struct Timeout {};
  // A message, the channel's end, or nothing within `wait`.
  std::variant<DebugControl, Closed, Timeout> recv(Duration wait);

 private:
  friend std::pair<ControlSender, ControlReceiver> make_control_channel();
  explicit ControlReceiver(std::shared_ptr<ControlSender::Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<ControlSender::Shared> shared_;
};

using CaptureSink = std::function<void(engine::DebugCapture)>;

class Recorder {
 public:
  // meta: the device names of the open pipeline (the reason is filled in per capture).
  Recorder(audio::debugtap::TapConsumer tap, audio::debugtap::CaptureMeta meta, CaptureSink sink);

  // One pass: take what the ring holds, then cut a due capture.
  void pass(Instant now);
  void on_cut_request(engine::CaptureReason reason, Instant now) { rules_.on_cut_request(reason, now); }
  // The last drain and, when the call ended with trouble not yet captured, the call-end capture.
  void stop(bool call_ended, Instant now);

  std::size_t history_records() const { return history_.count(); }

 private:
  void drain(Instant now);
  void cut(engine::CaptureReason reason);

  audio::debugtap::TapConsumer tap_;
  audio::debugtap::CaptureMeta meta_;
  CaptureSink sink_;
  audio::debugtap::TapHistory history_;
  CutRules rules_;
};

// The body of "zelko-audio-debug": passes every 20 ms at most until told to stop or the channel ends.
void recorder_loop(Recorder& recorder, ControlReceiver& control);

}  // namespace zelko::voice::debugaudio
