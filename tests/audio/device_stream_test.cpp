/*
 * Runs the capture and render callbacks by hand over real rings, then opens streams on a
 * ScriptedBackend, so no sound hardware is needed. A callback case looks at the samples that cross
 * the ring and at the counters in the shared stats. An opening case first tells the backend which
 * rates and buffers to refuse, then checks the result and the recorded attempts. The headroom
 * switch is an environment variable shared by the whole process, so the cases that depend on it
 * set or clear it before opening.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>

#include "audio/capture_stream.hpp"
#include "audio/playback_stream.hpp"
#include "audio/scripted_backend.hpp"

namespace zelko::audio::device {
namespace {

// Members are initialised in the order they are declared, so stats and ring must stay above state,
// whose constructor takes both.
struct CaptureFixture {
  std::shared_ptr<PipelineStats> stats = std::make_shared<PipelineStats>();
  std::pair<RingProducer<float>, RingConsumer<float>> ring = make_ring<float>(12000);
  CaptureState state;
  explicit CaptureFixture(std::uint16_t channels) : state(stats, ring.first, nullptr, channels) {}
};

TEST(CaptureCallback, StereoIsAveragedIntoMonoAndFirstCallbackMeasuresNoGap) {
  CaptureFixture f(2);
  std::vector<float> stereo(960);
  for (std::size_t i = 0; i < 480; ++i) {
    // One channel is constant and the other a ramp, so each frame has its own average: frame 100
    // gives (0.5 + 0.1) * 0.5 = 0.3. Taking one channel only, or shifting by a frame, would fail.
    stereo[2 * i] = 0.5f;
    stereo[2 * i + 1] = static_cast<float>(i) / 1000.0f;
  }
  on_capture_data<float>(f.state, stereo);
  ASSERT_EQ(f.ring.second.size(), 480u);
  std::vector<float> mono(480);
  f.ring.second.pop_slice(mono);
  for (std::size_t i = 0; i < 480; ++i)
    EXPECT_FLOAT_EQ(mono[i], (0.5f + static_cast<float>(i) / 1000.0f) * 0.5f);
  EXPECT_EQ(f.stats->capture_callbacks.load(), 1u);
  // A gap lies between two callbacks, so a single one must leave the maximum at zero.
  EXPECT_EQ(f.stats->max_capture_gap_us.load(), 0u);
}

TEST(CaptureCallback, FullRingDropsTheRestOfEachChunkAndCountsOncePerChunk) {
  CaptureFixture f(1);
  // Leaves 10 free places of 12000. The next 480 samples fill those 10, the other 470 are dropped,
  // and that counts as one overrun, not 470.
  const std::vector<float> fill(11990, 0.1f);
  f.ring.first.push_slice(fill);
  on_capture_data<float>(f.state, std::vector<float>(480, 0.2f));
  EXPECT_EQ(f.ring.second.size(), 12000u);
  EXPECT_EQ(f.stats->overruns.load(), 1u);
  // Two chunks of 4800 frames, neither fits.
  on_capture_data<float>(f.state, std::vector<float>(9600, 0.2f));
  // Nothing was popped, so the ring is still full and the two chunks add 2 to the 1 counted
  // before.
  EXPECT_EQ(f.stats->overruns.load(), 3u);
}

TEST(SampleConversion, CaptureAndRenderFormatsTable) {
  // Unsigned formats have their zero at mid-range: 128 maps to 0, and 255 gives (255 - 128) / 128
  // = 0.9921875, just short of 1.
  EXPECT_EQ(sample_to_float(std::uint8_t{128}), 0.0f);
  EXPECT_EQ(sample_to_float(std::uint8_t{0}), -1.0f);
  EXPECT_EQ(sample_to_float(std::uint8_t{255}), 0.9921875f);
  EXPECT_EQ(sample_to_float(std::int16_t{-32768}), -1.0f);
  EXPECT_EQ(sample_to_float(std::uint16_t{32768}), 0.0f);
  // The scale is 32768, as 0.5 giving 16384 shows. Full scale would be 32768, one more than the
  // type holds, so it is clamped to 32767. NaN becomes silence.
  EXPECT_EQ(float_to_sample<std::int16_t>(1.0f), 32767);
  EXPECT_EQ(float_to_sample<std::int16_t>(-1.0f), -32768);
  EXPECT_EQ(float_to_sample<std::int16_t>(0.5f), 16384);
  EXPECT_EQ(float_to_sample<std::int16_t>(NAN), 0);
  EXPECT_EQ(float_to_sample<std::uint8_t>(0.0f), 128);
  EXPECT_EQ(float_to_sample<std::uint8_t>(-1.0f), 0);
  EXPECT_EQ(float_to_sample<std::uint8_t>(1.0f), 255);
  EXPECT_EQ(float_to_sample<std::int32_t>(1.0f), 2147483647);
  // Written as a subtraction because 2147483648 does not fit in an int.
  EXPECT_EQ(float_to_sample<std::int32_t>(-1.0f), -2147483647 - 1);
  EXPECT_EQ(float_to_sample<std::int32_t>(NAN), 0);
  EXPECT_EQ(float_to_sample<std::uint16_t>(-1.0f), 0);
}

struct RenderFixture {
  std::shared_ptr<PipelineStats> stats = std::make_shared<PipelineStats>();
  std::pair<RingProducer<float>, RingConsumer<float>> ring = make_ring<float>(12000);
  RenderState state;
  explicit RenderFixture(std::uint16_t channels) : state(stats, ring.second, channels) {}
};

TEST(RenderCallback, EmptyRingFadesFromTheLastSampleOverNinetySixSamples) {
  RenderFixture f(1);
  // The fade goes down by 0.96 / 96 = 0.01 a sample: out[0] is 0.95, out[94] is 0.01 and out[95]
  // reaches zero. The 7.0 filled in below would show up wherever the callback left the buffer
  // unwritten.
  f.state.last_sample = 0.96f;
  std::vector<float> out(480, 7.0f);
  on_render_data<float>(f.state, out);
  EXPECT_FLOAT_EQ(out[0], 0.95f);
  EXPECT_FLOAT_EQ(out[1], 0.94f);
  EXPECT_FLOAT_EQ(out[94], 0.01f);
  EXPECT_EQ(out[95], 0.0f);
  EXPECT_EQ(out[479], 0.0f);
  EXPECT_EQ(f.stats->underruns.load(), 1u);
  EXPECT_EQ(f.state.last_sample, 0.0f);
}

TEST(RenderCallback, ShortRingFadesFromItsLastSampleAndCopiesToEveryChannel) {
  RenderFixture f(2);
  std::vector<float> ramp(100);
  for (std::size_t i = 0; i < 100; ++i) ramp[i] = 0.5f;
  f.ring.first.push_slice(ramp);
  // 960 samples are 480 stereo frames, but the ring holds only 100. Frames 0 to 99 fill out[0] to
  // out[199], and out[200] is the first fade step, 95/96 of the last sample.
  std::vector<std::int16_t> out(960);
  on_render_data<std::int16_t>(f.state, out);
  EXPECT_EQ(out[0], 16384);
  EXPECT_EQ(out[1], 16384);
  EXPECT_EQ(out[199], 16384);
  EXPECT_EQ(out[200], float_to_sample<std::int16_t>(0.5f * 95.0f / 96.0f));
  EXPECT_EQ(out[200], out[201]);
  EXPECT_EQ(f.stats->underruns.load(), 1u);
  EXPECT_EQ(f.stats->render_callbacks.load(), 1u);
}

TEST(Priming, SixtyMillisecondsWithDriftControlElsePrimeFrames) {
  // 60 ms at 48 kHz is 2880 samples whatever the frame count. Without drift control it is 3 frames
  // of 480, or 1440, and a product too large for the type saturates instead of wrapping to a small
  // number.
  EXPECT_EQ(priming_samples(48000, true, 3), 2880u);
  EXPECT_EQ(priming_samples(48000, false, 3), 1440u);
  EXPECT_EQ(priming_samples(48000, false, UINT64_MAX), SIZE_MAX);
}

TEST(StreamErrors, XrunsAreCountedQuietlyAndOnlyFatalKindsMarkTheDeviceLost) {
  struct Case {
    Error error;
    std::uint64_t xruns;
    std::uint8_t lost;
  };
  // An error of no stream kind (a device library's bare failure) is the backend's and ends the stream.
  int row = 0;
  for (const Case& c : {Case{stream_error(ErrorKind::Xrun, "x"), 1, 0},
                        Case{stream_error(ErrorKind::DeviceChanged, "x"), 0, 0},
                        Case{stream_error(ErrorKind::RealtimeDenied, "x"), 0, 0},
                        Case{stream_error(ErrorKind::DeviceLost, "x"), 0, 1},
                        Case{stream_error(ErrorKind::ServerGone, "x"), 0, 1}, Case{Error("x"), 0, 1},
                        Case{audio_error::device("x"), 0, 1}}) {
    // The rows all carry the text "x", so the row number is what identifies a failing one.
    SCOPED_TRACE(::testing::Message() << "row " << row++);
    // Fresh stats for each row and direction keep the expected counts absolute. Even an xrun,
    // which does not end the stream, counts as a stream error.
    PipelineStats in;
    on_input_error(in, c.error);
    EXPECT_EQ(in.stream_errors.load(), 1u);
    EXPECT_EQ(in.capture_xruns.load(), c.xruns);
    EXPECT_EQ(in.device_lost.load(), c.lost);
    PipelineStats out;
    on_output_error(out, c.error);
    EXPECT_EQ(out.output_xruns.load(), c.xruns);
    EXPECT_EQ(out.device_lost.load(), c.lost);
  }
}

// Holds one device per direction, so front() is the device just added. Both must be added before
// they are looked up.
struct ScriptedDevices {
  ScriptedBackend backend;
  Device mic;
  Device speakers;
  ScriptedDevices(StreamConfig mic_config, StreamConfig speaker_config) {
    backend.add(Direction::Capture, "mic", "Mic", mic_config);
    backend.add(Direction::Render, "spk", "Speakers", speaker_config);
    mic = backend.devices(Direction::Capture)->front();
    speakers = backend.devices(Direction::Render)->front();
  }
};

// Reduces the recorded attempts to rate and buffer, in order, so that a test can compare the whole
// sequence at once.
std::vector<std::pair<std::uint32_t, BufferChoice>> tried(const ScriptedBackend& b) {
  std::vector<std::pair<std::uint32_t, BufferChoice>> out;
  for (const auto& a : b.attempts()) out.emplace_back(a.request.rate, a.request.buffer);
  return out;
}

TEST(OpenInput, TriesFortyEightKilohertzThenNativeWithHeadroomFirst) {
  // A value inherited from the shell would remove the fixed-buffer attempts expected below.
  unsetenv("ZELKO_NO_CAPTURE_HEADROOM");
  ScriptedDevices d({44100, 2, SampleFormat::I16}, {});
  // Without a buffer argument the refusal covers both buffer choices at 48000. With the next line
  // three attempts fail and the fourth opens. The fixed sizes, 4800 and 4410 frames, are both 100
  // ms at their rate.
  d.backend.refuse(Direction::Capture, 48000);
  d.backend.refuse(Direction::Capture, 44100, BufferChoice::fixed(4410));
  auto s =
      open_input(d.backend, d.mic, {44100, 2, SampleFormat::I16}, std::make_shared<PipelineStats>(), nullptr);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->rate, 44100u);
  const std::vector<std::pair<std::uint32_t, BufferChoice>> want = {{48000, BufferChoice::fixed(4800)},
                                                                    {48000, BufferChoice::standard()},
                                                                    {44100, BufferChoice::fixed(4410)},
                                                                    {44100, BufferChoice::standard()}};
  EXPECT_EQ(tried(d.backend), want);
}

TEST(OpenInput, WithoutHeadroomOnlyDefaultBuffersAndEveryRefusalGivesTheLastError) {
  ScriptedDevices d({44100, 1, SampleFormat::F32}, {});
  // The two refusals have different texts, so the expected "busy" shows that the error of the last
  // attempt is the one reported.
  d.backend.refuse(Direction::Capture, 48000, std::nullopt, "no 48k");
  d.backend.refuse(Direction::Capture, 44100, std::nullopt, "busy");
  setenv("ZELKO_NO_CAPTURE_HEADROOM", "1", 1);
  auto s =
      open_input(d.backend, d.mic, {44100, 1, SampleFormat::F32}, std::make_shared<PipelineStats>(), nullptr);
  // Cleared before the assertions, because a failing ASSERT returns from the test and would leave
  // the variable set for later cases.
  unsetenv("ZELKO_NO_CAPTURE_HEADROOM");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().display(), "audio device error: could not open input stream: busy");
  const std::vector<std::pair<std::uint32_t, BufferChoice>> want = {{48000, BufferChoice::standard()},
                                                                    {44100, BufferChoice::standard()}};
  EXPECT_EQ(tried(d.backend), want);
}

TEST(OpenStreams, UnsupportedFormatsFailAtOnceNamingTheFormat) {
  ScriptedDevices d({48000, 1, SampleFormat::I24}, {44100, 2, SampleFormat::F64});
  auto in =
      open_input(d.backend, d.mic, {48000, 1, SampleFormat::I24}, std::make_shared<PipelineStats>(), nullptr);
  EXPECT_EQ(in.error().display(), "audio device error: unsupported input sample format I24");
  auto out = open_output_stream(d.backend, d.speakers, {44100, 2, SampleFormat::F64},
                                std::make_shared<PipelineStats>(), false, 6);
  EXPECT_EQ(out.error().display(), "audio device error: unsupported output sample format F64");
  // The format is rejected before the backend is asked to open anything, so not even a failed
  // attempt is recorded.
  EXPECT_TRUE(d.backend.attempts().empty());
}

TEST(OpenOutput, FallsBackToTheNativeRateAndPlaysDeviceSamplesThroughTheCallback) {
  ScriptedDevices d({}, {44100, 2, SampleFormat::U8});
  d.backend.refuse(Direction::Render, 48000, std::nullopt, "no");
  auto out = open_output_stream(d.backend, d.speakers, {44100, 2, SampleFormat::U8},
                                std::make_shared<PipelineStats>(), true, 6);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->rate, 44100u);
  EXPECT_EQ(out->ring.size(), 2646u);  // 60 ms of priming at 44.1 kHz
  std::vector<float> played;
  d.backend.set_render_sink(
      [&](std::span<const float> s) { played.insert(played.end(), s.begin(), s.end()); });
  ASSERT_TRUE(out->stream->play());
  d.backend.pump(std::chrono::milliseconds(10));
  // 10 ms at 44.1 kHz is 441 frames, and the sink gets one value per frame although the device has
  // two channels. The 2646 primed samples outlast this pump, so what is heard is still the priming
  // silence.
  ASSERT_EQ(played.size(), 441u);
  EXPECT_EQ(played[0], 0.0f);
}

}  // namespace
}  // namespace zelko::audio::device
