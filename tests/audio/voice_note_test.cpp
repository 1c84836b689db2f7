/*
 * Records notes on a real recorder thread and plays them back, checking lengths, the waveform and
 * how each side ends. Samples reach record_thread through a ring while an atomic control byte
 * tells it to go on, finish or cancel; the result comes back through the done notice. Playback
 * runs the other way: decode_voice_note fills a ring that a second thread drains, until the note
 * ends, a flag is set or the consumer is gone.
 */
#include "audio/voice_note.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "audio/ogg_opus.hpp"
#include "audio/voice_note_length.hpp"

namespace zelko::audio::clip {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kTenMs = 480;  // the recorder encodes whole 10 ms frames

// Owns one recording from start to join. The notices write outcome, done_generation and levels on
// the recorder thread without a lock, so read them after the join. They also capture this, so the
// object must stay where it is, and the thread has to be joined before destruction or std::thread
// ends the process.
struct Recorder {
  std::pair<RingProducer<float>, RingConsumer<float>> ring = make_ring<float>(kNoteRingSamples);
  std::shared_ptr<std::atomic<std::uint8_t>> control =
      std::make_shared<std::atomic<std::uint8_t>>(kKeepRecording);
  std::optional<NoteOutcome> outcome;
  std::atomic<bool> finished{false};  // set after outcome, read by the feeding threads
  std::uint64_t done_generation = 0;
  int levels = 0;
  std::thread thread;

  Recorder() {
    NoteNotices n;
    n.level = [this](std::uint64_t, float) { ++levels; };
    n.done = [this](std::uint64_t g, NoteOutcome o) {
      done_generation = g;
      outcome = std::move(o);
      finished.store(true);
    };
    // The consumer end moves to the recorder, leaving the test just the producer. The 9 is the
    // generation that end() expects back in the done notice.
    thread = std::thread(record_thread, std::move(n), std::move(ring.second), control, 9);
  }
  // Blocks while the ring is full, so n may exceed its capacity; at keeps the position across
  // partial pushes.
  void push(std::size_t n, float value = 0.3f) {
    const std::vector<float> s(n, value);
    std::size_t at = 0;
    // A recorder that has stopped reads no more: stop feeding it then.
    while (at < n && !finished.load()) {
      at += ring.first.push_slice(std::span<const float>(s).subspan(at));
      if (at < n) std::this_thread::sleep_for(1ms);
    }
  }
  // Until the recorder has taken every whole frame fed so far (bounded).
  void wait_taken() {
    // A remainder shorter than 480 samples stays in the ring until the recording ends, so the wait
    // is for less than one frame, not for an empty ring.
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (ring.first.size() >= kTenMs && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(1ms);
    EXPECT_LT(ring.first.size(), kTenMs) << "the recorder stopped reading";
  }
  NoteOutcome end(std::uint8_t how) {
    // The join must come between the store and the reads: it guarantees that the done notice has
    // run.
    control->store(how);
    thread.join();
    EXPECT_EQ(done_generation, 9u);
    return std::move(*outcome);
  }
};

TEST(VoiceNote, FinishAfterFifteenMillisecondsPadsTheLastFrame) {
  Recorder r;
  // 720 samples are one frame of 480 plus 240. Finishing pads the 240 to a full frame, which gives
  // two packets and 20 ms.
  r.push(720);
  r.wait_taken();  // one frame encoded, 5 ms left in the ring
  auto note = std::get<NoteRecorded>(r.end(kFinish));
  EXPECT_EQ(note.ms, 20u);
  EXPECT_FALSE(note.auto_stopped);
  EXPECT_EQ(note.waveform.size(), 96u);
  EXPECT_EQ(voice_note_length(note.file).value(), 20u);
  auto msg = ogg::read_voice_message(note.file);
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->packets.size(), 2u);
}

TEST(VoiceNote, EmptyFinishAndCancel) {
  Recorder empty;
  auto note = std::get<NoteRecorded>(empty.end(kFinish));
  EXPECT_EQ(note.ms, 0u);
  EXPECT_TRUE(note.waveform.empty());
  Recorder cancelled;
  cancelled.push(4800);
  EXPECT_TRUE(std::holds_alternative<NoteCancelled>(cancelled.end(kCancel)));
}

TEST(VoiceNote, StopsByItselfAtTwoMinutes) {
  Recorder r;
  std::thread feeder([&] {
    // Offers up to 130 seconds, more than the two-minute limit, and stops early once the recorder
    // has finished.
    for (int i = 0; i < 130 && !r.finished.load(); ++i) r.push(48000);
  });
  for (int i = 0; i < 3000 && !r.finished.load(); ++i) std::this_thread::sleep_for(10ms);
  // Joins directly instead of through end(), because control stays at kKeepRecording here: the
  // recorder has to stop by its own limit.
  r.thread.join();
  feeder.join();
  ASSERT_TRUE(r.outcome);
  const auto& note = std::get<NoteRecorded>(*r.outcome);
  EXPECT_EQ(note.ms, 120000u);
  EXPECT_TRUE(note.auto_stopped);
  // 120 seconds are 12000 frames of 10 ms, with one level notice per five frames: 2400.
  EXPECT_EQ(r.levels, 12000 / 5);
}

TEST(Waveform, PointsTakeTheLoudestPeakOfTheirStretch) {
  std::vector<float> ten(10);
  // Peaks fall by 5 dB per entry, from 0 dBFS at index 0 to -45 dBFS at index 9.
  for (std::size_t i = 0; i < 10; ++i) ten[i] = std::pow(10.0f, -static_cast<float>(i) * 5.0f / 20.0f);
  const auto w = waveform(ten);
  ASSERT_EQ(w.size(), 96u);
  EXPECT_EQ(w[0], 255);     // 0 dBFS
  // The expected values fit a scale that is linear in dB from -50 (0) to 0 (255): -45 gives 25.5,
  // rounded to 26, and -25 gives 127.5, rounded to 128.
  EXPECT_EQ(w[95], 26);     // -45 dBFS
  EXPECT_EQ(w[48], w[49]);  // repeats of one frame's peak
  // 0.00316 is just below -50 dBFS, so it maps to 0 like silence.
  EXPECT_EQ(waveform(std::vector<float>{0.0f, 0.00316f}), std::vector<std::uint8_t>(96, 0));
  EXPECT_EQ(waveform(std::vector<float>{std::pow(10.0f, -25.0f / 20.0f)})[0], 128);
  std::vector<float> thousand(1000, 0.0f);
  // With 1000 peaks each of the 96 points covers about ten, so a lone peak at the very end shows
  // in the last point and not in the one before.
  thousand[999] = 1.0f;
  EXPECT_EQ(waveform(thousand)[95], 255);
  EXPECT_EQ(waveform(thousand)[94], 0);
}

std::vector<std::uint8_t> recorded_note(std::size_t samples) {
  Recorder r;
  r.push(samples);
  r.wait_taken();
  return std::get<NoteRecorded>(r.end(kFinish)).file;
}

TEST(ClipPlayback, PlaysTheNoteIntoTheRingAndSkipsTheStartOffset) {
  const auto file = recorded_note(4800);
  // Ten packets decode to 4800 samples; the pre-skip and the 50 ms offset are dropped.
  const auto msg = ogg::read_voice_message(file);
  // The playable length is the smaller of the length the file states and the decoded 4800 samples
  // less the pre-skip. The 50 ms offset then takes off 50 * 48 = 2400.
  const std::size_t want = std::min<std::size_t>(msg->length, 4800 - msg->pre_skip) - 2400;
  auto [producer, consumer] = make_ring<float>(kClipRingSamples);
  std::atomic<bool> stop{false};
  std::thread drain([&, c = std::move(consumer)]() mutable {
    std::vector<float> buf(480);
    std::size_t total = 0;
    for (int i = 0; i < 200 && total < want; ++i) {
      total += c.pop_slice(buf);
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(total, want);  // from 50 ms on
  });
  EXPECT_TRUE(decode_voice_note(file, producer, stop, 50));
  drain.join();
  std::atomic<bool> never{false};
  auto [p2, c2] = make_ring<float>(kClipRingSamples);
  EXPECT_TRUE(decode_voice_note(file, p2, never, 5000));  // beyond the end: nothing
  EXPECT_EQ(c2.size(), 0u);
}

TEST(ClipPlayback, StopFlagOrAVanishedConsumerEndsAWaitForRoom) {
  const auto file = recorded_note(4800);
  auto [producer, consumer] = make_ring<float>(100);  // never has room for a frame
  std::atomic<bool> stop{false};
  std::thread stopper([&] {
    std::this_thread::sleep_for(30ms);
    stop = true;
  });
  const auto start = std::chrono::steady_clock::now();
  // Being stopped counts as success, not as an error.
  EXPECT_TRUE(decode_voice_note(file, producer, stop, 0));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);  // ended by the flag, not left waiting
  stopper.join();
  // The consumer is moved into a scope that closes at once, so it is gone before decoding starts.
  // As the flag stays false, its absence is what has to end the wait.
  auto [p2, c2] = make_ring<float>(100);
  { auto gone = std::move(c2); }
  std::atomic<bool> never{false};
  EXPECT_TRUE(decode_voice_note(file, p2, never, 0));
}

TEST(ClipPlayback, RefusesWhatIsNotAMonoVoiceMessage) {
  auto [producer, consumer] = make_ring<float>(kClipRingSamples);
  std::atomic<bool> stop{false};
  const std::vector<std::uint8_t> junk(100, 7);
  auto r = decode_voice_note(junk, producer, stop, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "cannot play: not an Ogg file");
  EXPECT_EQ(error_kind(r.error()), ErrorKind::NotOgg);
}

}  // namespace
}  // namespace zelko::audio::clip
