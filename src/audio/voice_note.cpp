/*
 * Turns microphone samples from a ring into an Ogg Opus voice note, and turns such a note back
 * into samples for a playback ring. record_thread takes 480-sample frames until the control byte,
 * the length limit or an encoder error ends it, then hands over one outcome. play_thread wraps
 * decode_voice_note, which trims the decoded audio and paces it by the ring's free space. Both
 * loops poll with short sleeps, so a cancel or stop takes effect at the next check, not at once.
 */
#include "audio/voice_note.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <thread>

#include "audio/note_frame.hpp"
#include "audio/ogg_opus.hpp"
#include "audio/opus_codec.hpp"

namespace zelko::audio::clip {

namespace {

constexpr std::size_t kFrame = 480;
constexpr auto kRecorderPoll = std::chrono::milliseconds(20);
constexpr auto kPlayerPoll = std::chrono::milliseconds(10);
constexpr auto kDrainWait = std::chrono::seconds(5);
constexpr std::uint16_t kDefaultPreSkip = 312;

// Mixes the seconds with the nanoseconds inside the current second, so notes begun within the same
// second normally still differ. A clock set before the epoch gives 1.
std::uint32_t stream_serial() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  if (now.count() < 0) return 1;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now - secs);
  return static_cast<std::uint32_t>(secs.count()) ^ static_cast<std::uint32_t>(nanos.count());
}

Error not_ours() { return make_error(ErrorKind::CannotPlay, "cannot play: not a Zelko voice message"); }

}  // namespace

Error cannot_play(const Error& reader_error) {
  return make_error(error_kind(reader_error).value_or(ErrorKind::CannotPlay),
                    "cannot play: " + reader_error.text());
}

Error not_mono() { return make_error(ErrorKind::CannotPlay, "cannot play: not a mono voice message"); }

std::vector<std::uint8_t> waveform(std::span<const float> peaks) {
  const std::size_t n = peaks.size();
  if (n == 0) return {};
  std::vector<std::uint8_t> out(96);
  for (std::size_t i = 0; i < 96; ++i) {
    // Stretch i covers peaks i*n/96 up to (i+1)*n/96: with 960 peaks, point 5 takes peaks 50 to
    // 59. With fewer than 96 peaks some stretches would be empty, so the clamp keeps at least one
    // peak in each: with 10 peaks, point 5 would be 0 to 0 and becomes 0 to 1.
    const std::size_t start = std::min(i * n / 96, n - 1);
    const std::size_t end = std::clamp((i + 1) * n / 96, start + 1, n);
    const float value = *std::max_element(peaks.begin() + static_cast<std::ptrdiff_t>(start),
                                          peaks.begin() + static_cast<std::ptrdiff_t>(end));
    // The 1e-6 floor keeps log10 away from zero. A peak of 0.1 is -20 dB, which lands at 30/50 of
    // the range and is stored as 153.
    const float d = 20.0f * std::log10(std::max(value, 1e-6f));
    out[i] = static_cast<std::uint8_t>(std::lround(255.0f * std::clamp((d + 50.0f) / 50.0f, 0.0f, 1.0f)));
  }
  return out;
}

void record_thread(NoteNotices notices, RingConsumer<float> ring,
                   std::shared_ptr<std::atomic<std::uint8_t>> control, std::uint64_t generation) {
  auto finish_with = [&](NoteOutcome outcome) {
    if (notices.done) notices.done(generation, std::move(outcome));
  };
  auto encoder = opus::Encoder::create_voice_note(kNoteBitrate);
  if (!encoder) {
    finish_with(NoteFailed{encoder.error().display()});
    return;
  }
  const int lookahead = encoder->lookahead();
  const std::uint16_t pre_skip =
      lookahead >= 0 && lookahead <= 0xFFFF ? static_cast<std::uint16_t>(lookahead) : kDefaultPreSkip;
  NoteRecording note{std::move(*encoder), ogg::OggOpusWriter::open(stream_serial(), pre_skip), 0, {}, 0.0f};
  const LevelNotice level = [&](float db) {
    if (notices.level) notices.level(generation, db);
  };
  std::array<float, kFrame> frame{};
  bool auto_stopped = false;
  for (;;) {
    // Read once per pass and before the ring is drained, so a finish request still lets the queued
    // whole frames be encoded below. A cancel drops them and the file.
    const std::uint8_t c = control->load(std::memory_order_acquire);
    if (c == kCancel) {
      finish_with(NoteCancelled{});
      return;
    }
    while (ring.size() >= kFrame && note.samples < kMaxNoteSamples) {
      ring.pop_slice(frame);
      if (auto r = encode_note_frame(note, frame, level); !r) {
        finish_with(NoteFailed{r.error().display()});
        return;
      }
    }
    // Tested before the finish request: a note that reaches the limit in the same pass is reported
    // as stopped automatically.
    if (note.samples >= kMaxNoteSamples) {
      auto_stopped = true;
      break;
    }
    if (c == kFinish) {
      // Zeroed first because the buffer still holds the previous frame; a tail of 100 samples is
      // then followed by 380 of silence.
      frame.fill(0.0f);
      if (ring.pop_slice(frame) > 0) {
        if (auto r = encode_note_frame(note, frame, level); !r) {
          finish_with(NoteFailed{r.error().display()});
          return;
        }
      }
      break;
    }
    std::this_thread::sleep_for(kRecorderPoll);
  }
  NoteRecorded done;
  done.ms = static_cast<std::uint32_t>(note.samples * 1000 / 48000);
  done.waveform = waveform(note.peaks);
  done.auto_stopped = auto_stopped;
  done.file = std::move(note.writer).finish();
  finish_with(std::move(done));
}

ClipOutcome decode_voice_note(std::span<const std::uint8_t> message, RingProducer<float>& ring,
                              const std::atomic<bool>& stop, std::uint32_t from_ms) {
  auto msg = ogg::read_voice_message(message);
  if (!msg) return std::unexpected(cannot_play(msg.error()));
  if (msg->channels != 1) return std::unexpected(not_mono());
  auto decoder = opus::Decoder::create();
  if (!decoder) return std::unexpected(decoder.error());
  auto halted = [&] { return stop.load(std::memory_order_relaxed) || !ring.peer_alive(); };
  std::uint64_t skip = static_cast<std::uint64_t>(from_ms) * 48;
  std::uint64_t remaining = msg->length;
  std::uint64_t pre_skip = msg->pre_skip;
  std::array<float, kFrame> pcm{};
  for (const auto& packet : msg->packets) {
    if (remaining == 0) break;
    auto got = decoder->decode(packet, pcm);
    if (!got || *got < 0) return std::unexpected(not_ours());
    std::span<const float> out(pcm.data(), static_cast<std::size_t>(*got));
    // The cuts run in a fixed order: codec pre-skip, then the message length, then the start
    // offset, which counts from the first playable sample. With a pre-skip of 312 and from_ms 10
    // (480 samples), a first packet of 480 loses 312 and then 168; the next one loses the
    // remaining 312 and plays 168.
    const std::size_t dropped = static_cast<std::size_t>(std::min<std::uint64_t>(pre_skip, out.size()));
    pre_skip -= dropped;
    out = out.subspan(dropped);
    out = out.first(static_cast<std::size_t>(std::min<std::uint64_t>(remaining, out.size())));
    remaining -= out.size();
    const std::size_t skipped = static_cast<std::size_t>(std::min<std::uint64_t>(skip, out.size()));
    skip -= skipped;
    out = out.subspan(skipped);
    // Packets before the start offset have been decoded all the same, because an Opus decoder
    // carries state from one packet to the next.
    if (out.empty()) continue;
    while (ring.free() < out.size()) {
      // A stop, or a ring whose other end is gone, counts as success, not as an error.
      if (halted()) return {};
      std::this_thread::sleep_for(kPlayerPoll);
    }
    if (halted()) return {};
    ring.push_slice(out);
  }
  // Waits for the ring to empty so that the outcome is not reported while audio is still queued;
  // the deadline bounds the wait if the ring is not being read.
  const auto deadline = std::chrono::steady_clock::now() + kDrainWait;
  while (ring.size() > 0 && std::chrono::steady_clock::now() < deadline) {
    if (halted()) return {};
    std::this_thread::sleep_for(kPlayerPoll);
  }
  return {};
}

void play_thread(std::shared_ptr<const std::vector<std::uint8_t>> message, RingProducer<float> ring,
                 std::shared_ptr<std::atomic<bool>> stop,
                 std::function<void(std::uint64_t generation, ClipOutcome outcome)> done,
                 std::uint64_t generation, std::uint32_t from_ms) {
  ClipOutcome outcome =
      message ? decode_voice_note(*message, ring, *stop, from_ms) : ClipOutcome(std::unexpected(not_ours()));
  if (done) done(generation, std::move(outcome));
}

}  // namespace zelko::audio::clip
