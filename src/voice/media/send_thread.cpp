/*
 * Runs the thread that takes audio packets from a ring and writes each to every active track. For
 * each packet, Sender copies the track list, advances the frame number, measures the spacing since
 * the last send, writes, and remembers the frame for redundancy. The frame numbering is borrowed
 * from a shared place at the first send and handed back when the thread ends, so a following
 * thread can carry on from it. Producers must put a packet in the ring before they ring the waker.
 */
#include "voice/media/send_thread.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include <algorithm>
#include <system_error>

#include "base/log.hpp"
#include "voice/priority/boost.hpp"
#include "voice/records/engine_log.hpp"
#include "voice/rehearsal/env_switches.hpp"

namespace zelko::voice::engine {
namespace {

using std::chrono::milliseconds;

constexpr std::size_t kHistory = 5;
constexpr Duration kFrameTime = milliseconds(10);
constexpr Duration kIdlePark = milliseconds(250);

double millis(Duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The running thread's private state between two packets.
class Sender {
 public:
  // Holds references only, so parts and env must outlive the Sender; both are locals of
  // send_thread.
  Sender(SendThreadParts& parts, SendThreadEnv& env) : parts_(parts), env_(env) { scratch_.reserve(1500); }

  void send(const audio::packet::AudioPacket& packet);
  void write_back();

 private:
  bool snapshot();

  SendThreadParts& parts_;
  SendThreadEnv& env_;
  std::optional<TxNumberingState> numbering_;
  std::vector<SendEntry> snapshot_;
  std::vector<std::uint32_t> listed_;  // every track's SSRC, ready or not
  SentHistory history_;
  std::vector<std::uint8_t> scratch_;
  SpacingWindow spacing_;
};

// Copies what a send needs under the lock, so that the list is free again while packets are being
// written. False means no track is active.
bool Sender::snapshot() {
  snapshot_.clear();
  listed_.clear();
  std::lock_guard lock(parts_.tracks->mutex);
  for (const auto& t : parts_.tracks->tracks) {
    // Noted before the active check: a track that is merely not ready must keep its stream
    // numbering, which forget_unlisted_streams is given this list for.
    listed_.push_back(t.ssrc);
    if (!t.active) continue;
    const std::uint8_t red = t.red_switch ? t.red_switch->load(std::memory_order_relaxed) : 0;
    snapshot_.push_back(SendEntry{t.track, t.ssrc, t.has_red, t.red_pt, t.payload_type, red});
  }
  return !snapshot_.empty();
}

void Sender::send(const audio::packet::AudioPacket& packet) {
  if (!snapshot()) {  // nobody ready: the packet is dropped untouched
    spacing_.interrupt();
    return;
  }
  if (!numbering_) {
    // Taken only once there is someone to send to. A thread that never sends leaves the shared
    // state as it was.
    std::lock_guard lock(parts_.numbering->mutex);
    numbering_ = std::exchange(parts_.numbering->state, TxNumberingState{});
    if (numbering_->last_send) {
      // Packet numbers from before the break are not comparable with the new ones, so the time
      // passed gives the step: 2.5 s of silence becomes 250 frames.
      numbering_->pending_frames = resume_frames(age(*numbering_->last_send, env_.now()));
      numbering_->last_seq.reset();
    }
  }
  TxNumberingState& n = *numbering_;
  const FrameStep step = advance_frame(n, packet.seq, env_.gaps);

  if (auto report = spacing_.on_send(env_.now(), packet.withheld, *parts_.stalls)) {
    ZLOG_DEBUG(kTarget, "voice send spacing", log::field("sends", report->sends),
               log::field("max_gap_ms", fmt::format("{:.1f}", report->max_gap_ms)),
               log::field("gaps_over_20ms", report->gaps_over_20ms),
               log::field("stalls_200ms", report->stalls_200ms),
               log::field("longest_stall_ms", fmt::format("{:.0f}", report->longest_stall_ms)));
  }

  const wire::SharedBytes payload(packet.data());
  write_to_tracks(snapshot_, n.streams, n.frame, step.discontinuity, history_, payload, scratch_);
  forget_unlisted_streams(n.streams, listed_);
  // Stamped after the write, and handed back with the numbering so the next thread can measure its
  // break from here.
  n.last_send = env_.now();
  // Added after the write, so the history passed to the tracks holds earlier frames only, at most
  // five.
  history_.push_back(SentFrame{n.frame, payload});
  while (history_.size() > kHistory) history_.pop_front();
}

void Sender::write_back() {
  if (!numbering_) return;  // never sent: the numbering stays as found
  std::lock_guard lock(parts_.numbering->mutex);
  parts_.numbering->state = std::move(*numbering_);
  numbering_.reset();
}

}  // namespace

void GlitchCounts::take_send_stalls(const SendStalls& s) {
  send_stalls = s.stalls.load(std::memory_order_relaxed);
  // Whole milliseconds, rounded down: 250,900 us shows as 250.
  longest_send_stall_ms = s.longest_stall_us.load(std::memory_order_relaxed) / 1000;
}

std::string GlitchCounts::text() const {
  return fmt::format(
      "microphone glitches {}, speaker glitches {}, underruns {}, overruns {}, late frames {}, drift drops "
      "{}, "
      "longest gap {} ms, slowest frame {} us, longest capture pause {} ms, send stalls {} (longest {} ms)",
      mic_glitches, speaker_glitches, underruns, overruns, late_frames, drift_drops, longest_gap_ms,
      slowest_frame_us, longest_capture_pause_ms, send_stalls, longest_send_stall_ms);
}

// Moves the frame number on by the frames that have passed, not by the packets sent. If 100 was
// sent and 101 to 149 were dropped because nobody was active, packet 150 moves it by 50, provided
// gaps is on.
FrameStep advance_frame(TxNumberingState& n, std::uint16_t seq, bool gaps) {
  FrameStep out;
  if (n.last_seq) {
    // The 16-bit difference survives the wrap: from 65535 to 2 is 3. A repeat (0) or a step
    // backwards (over 32768) counts as 1, so the frame number never stands still or goes back
    // here.
    const auto d = static_cast<std::uint16_t>(seq - *n.last_seq);
    out.step = (gaps && d >= 1 && d <= 32768) ? d : 1;
  } else if (n.resumed) {
    out.step = std::max<std::uint32_t>(n.pending_frames, 1);
    out.discontinuity = true;
  }
  n.last_seq = seq;
  n.resumed = true;
  n.pending_frames = 0;
  n.frame += out.step;
  if (out.step >= 2) out.discontinuity = true;
  return out;
}

std::uint32_t resume_frames(Duration since_last_send) {
  // One frame per full 10 ms, at least 1 and at most 6000, which is one minute: 2,345 ms gives 234
  // and 3 ms gives 1.
  const auto ms = std::chrono::duration_cast<milliseconds>(since_last_send).count();
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(ms / 10, 1, 6000));
}

std::optional<SpacingReport> SpacingWindow::on_send(Instant now, std::uint16_t withheld, SendStalls& shared) {
  if (last_) {
    // Frames withheld on purpose are no delay and are taken off the gap. With 75 ms elapsed and 5
    // more frames withheld, 25 ms remain, which counts as over 20 ms. The 16-bit cast keeps the
    // difference right when the counter wraps.
    const Duration chosen = static_cast<std::uint16_t>(withheld - last_withheld_) * kFrameTime;
    const Duration elapsed = age(*last_, now);
    const Duration g = elapsed > chosen ? elapsed - chosen : Duration::zero();
    if (g < milliseconds(200)) {
      max_gap_ = std::max(max_gap_, g);
      // Below 200 ms a gap is jitter; from there up to 5 s it is a stall and leaves max_gap_
      // alone. Anything of 5 s or longer is counted as neither.
      if (g > milliseconds(20)) ++gaps_over_20ms_;
    } else if (g < std::chrono::seconds(5)) {
      ++stalls_200ms_;
      longest_stall_ = std::max(longest_stall_, g);
      shared.stalls.fetch_add(1, std::memory_order_relaxed);
      const auto us = std::chrono::duration_cast<std::chrono::microseconds>(g).count();
      raise_to(shared.longest_stall_us, static_cast<std::uint64_t>(us));
    }
  }
  last_ = now;
  last_withheld_ = withheld;
  ++sends_;
  if (!start_) start_ = now;
  // The window closes on the first send at least 10 s after its start, and that send is included.
  // last_ is kept, so the gap into the next window is still measured.
  if (age(*start_, now) < std::chrono::seconds(10)) return std::nullopt;
  SpacingReport r{sends_, millis(max_gap_), gaps_over_20ms_, stalls_200ms_, millis(longest_stall_)};
  sends_ = 0;
  max_gap_ = {};
  gaps_over_20ms_ = 0;
  stalls_200ms_ = 0;
  longest_stall_ = {};
  start_.reset();
  return r;
}

void SendWaker::wake() {
  {
    std::lock_guard lock(mutex_);
    // The flag outlasts the notification: a wake that comes before the thread parks makes the next
    // park return at once. Several wakes merge into one, so the thread must empty the ring before
    // it parks again.
    rung_ = true;
  }
  cv_.notify_one();
}

void SendWaker::park_for(Duration limit) {
  std::unique_lock lock(mutex_);
  cv_.wait_for(lock, limit, [&] { return rung_; });
  rung_ = false;
}

SendThreadEnv default_send_env() {
  SendThreadEnv env;
  env.gaps = !no_tx_gap();
  // Only stored here; send_thread calls it first thing, so it acts on the sending thread and not
  // on the caller.
  env.boost = [] { boost_voice_thread(); };
  return env;
}

void send_thread(SendThreadParts parts, SendThreadEnv env) {
  if (env.boost) env.boost();
  // Stopped before it began: queued packets are not sent and the numbering is not touched.
  if (!parts.running->load(std::memory_order_relaxed)) return;
  Sender sender(parts, env);
  audio::packet::AudioPacket packet;
  while (true) {
    if (!parts.running->load(std::memory_order_relaxed)) {
      // Stopping: what is queued now goes out, nothing that arrives later.
      for (std::size_t left = parts.ring.size(); left > 0 && parts.ring.pop(packet); --left)
        sender.send(packet);
      break;
    }
    if (!parts.ring.pop(packet)) {
      // The pipeline rings after every packet and the stop rings too, so the limit is only a
      // safety net: each early wake-up would cost as much as a packet's send.
      parts.waker->park_for(kIdlePark);
      // Back to the top whether it was rung or the time ran out, so the running flag and the ring
      // are both looked at again.
      continue;
    }
    sender.send(packet);
  }
  sender.write_back();
}

Result<std::thread> start_send_thread(SendThreadParts parts, SendThreadEnv env) {
  try {
    // The thread owns parts and env from here on. If it cannot be started, the system's error code
    // is returned and the ring end inside parts is gone with it.
    return std::thread([parts = std::move(parts), env = std::move(env)]() mutable {
      ::pthread_setname_np(::pthread_self(), "zelko-voice-tx");
      send_thread(std::move(parts), std::move(env));
    });
  } catch (const std::system_error& e) {
    return std::unexpected(Error::from_os(e.code().value()));
  }
}

}  // namespace zelko::voice::engine
