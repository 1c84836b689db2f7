// Our WAV and Ogg Opus files, checked by independent readers (sox, opus-tools).
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "audio/ogg_opus.hpp"
#include "audio/opus_codec.hpp"
#include "audio/wav.hpp"

namespace zelko::audio {
namespace {

namespace fs = std::filesystem;
constexpr double kPi = 3.14159265358979323846;

// The shell's "command -v" exits with 0 only if it can resolve the name, so a missing tool skips a
// test instead of failing it.
bool have(const char* tool) {
  const std::string cmd = std::string("command -v ") + tool + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// The status is what pclose returns, a wait status and not a plain exit code: compare it with 0
// only. It stays -1 if the command could not be started.
struct Run {
  int status;
  std::string output;
};

Run run(const std::string& cmd) {
  Run r{-1, {}};
  // Error output is merged in, so a failed assertion can print the tool's own message.
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  r.status = ::pclose(p);
  return r;
}

std::string quoted(const fs::path& p) { return fmt::format("'{}'", p.string()); }

std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// Owns a new directory for one test. The destructor also runs when an ASSERT returns early, and
// the error_code overload keeps remove_all from throwing there.
struct TempDir {
  fs::path path;
  TempDir() {
    // A writable array, not a pointer to a literal, because mkdtemp replaces the X characters in
    // place.
    char tmpl[] = "/tmp/zelko_files_XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

void save(const fs::path& p, const std::vector<std::uint8_t>& bytes) {
  std::ofstream f(p, std::ios::binary);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::uint8_t> load(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  // Stream buffer iterators deliver the raw bytes. Formatted reading would skip those that look
  // like white space.
  return {std::istreambuf_iterator<char>(f), {}};
}

// Six harmonics of 150 Hz under a 2 Hz envelope that moves between 0.2 and 1. The harmonic weights
// add up to 2.45, so the peak stays below 0.2 * 2.45 = 0.49 and never clips.
std::vector<float> talker(std::size_t n) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / 48000.0;
    double s = 0;
    for (int h = 1; h <= 6; ++h) s += std::sin(2 * kPi * 150 * h * t) / h;
    v[i] = static_cast<float>(0.2 * s * (0.6 + 0.4 * std::sin(2 * kPi * 2 * t)));
  }
  return v;
}

TEST(IndependentReaders, SoxReadsOurSixteenBitMonoWav) {
  if (!have("soxi") || !have("sox")) GTEST_SKIP() << "sox is not installed";
  TempDir dir;
  const auto samples = talker(48000);
  const fs::path wav = dir.path / "mix.wav";
  save(wav, wav::write_mono16(samples, 48000));
  const std::string q = quoted(wav);
  EXPECT_EQ(trim(run("soxi -r " + q).output), "48000");
  EXPECT_EQ(trim(run("soxi -c " + q).output), "1");
  EXPECT_EQ(trim(run("soxi -b " + q).output), "16");
  EXPECT_EQ(trim(run("soxi -s " + q).output), "48000");
  EXPECT_EQ(trim(run("soxi -e " + q).output), "Signed Integer PCM");
  // sox's own decoding gives back our samples.
  const fs::path raw = dir.path / "mix.raw";
  // Raw output has no header, so the file must be exactly two bytes per sample.
  ASSERT_EQ(run("sox " + q + " -t raw -e signed -b 16 '" + raw.string() + "'").status, 0);
  const auto bytes = load(raw);
  ASSERT_EQ(bytes.size(), samples.size() * 2);
  // 97 shares no factor with the 320-sample period of 150 Hz, so the spot checks land on different
  // phases of the wave.
  for (std::size_t i = 0; i < samples.size(); i += 97) {
    // Low byte first; the cast restores the sign, so FF FF is 65535 and becomes -1.
    const auto v = static_cast<std::int16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    EXPECT_EQ(v, wav::to_i16(samples[i])) << i;
  }
}

TEST(IndependentReaders, SoxWrittenFilesLoadHere) {
  if (!have("sox")) GTEST_SKIP() << "sox is not installed";
  TempDir dir;
  // Stereo float with a "fact" chunk, and 16-bit stereo: both load as their average.
  for (const auto& [args, rate] : {std::pair{"-r 44100 -c 2 -e floating-point -b 32", 44100u},
                                   std::pair{"-r 22050 -c 2 -b 16", 22050u}}) {
    SCOPED_TRACE(args);
    const fs::path out = dir.path / "sox.wav";
    ASSERT_EQ(run(std::string("sox -n ") + args + " '" + out.string() + "' synth 0.5 sine 440").status, 0);
    auto m = wav::load_mono(load(out));
    ASSERT_TRUE(m) << m.error().display();
    EXPECT_EQ(m->rate, rate);
    // Half a second counted in frames: 22050 and 11025. Counting both channels would give twice
    // that.
    EXPECT_EQ(m->samples.size(), rate / 2);
    float peak = 0;
    for (float x : m->samples) peak = std::max(peak, std::fabs(x));
    // Both channels carry the same sine, so their average keeps its height. A sum halved once too
    // often would not pass 0.5.
    EXPECT_GT(peak, 0.5f);
  }
  // Four channels make sox write the extensible format: read, then refused as a talker.
  const fs::path quad = dir.path / "quad.wav";
  ASSERT_EQ(run("sox -n -r 48000 -c 4 -b 16 '" + quad.string() + "' synth 0.1 sine 440 gain -3").status, 0);
  const auto bytes = load(quad);
  ASSERT_GT(bytes.size(), 22u);
  // Bytes 20 and 21 hold the format tag, low byte first, and 0xFFFE marks the extensible format.
  // This confirms that sox really produced the case under test.
  EXPECT_EQ(bytes[20] | (bytes[21] << 8), 0xFFFE);
  auto w = wav::read(bytes);
  ASSERT_TRUE(w) << w.error().display();
  EXPECT_EQ(w->channels.size(), 4u);
  EXPECT_EQ(w->channels[3].size(), 4800u);
  // The same bytes that read() accepts with four channels are refused by load_mono().
  EXPECT_EQ(wav::load_mono(bytes).error().display(), "unsupported format: 4 channels");
  // Extensible 24-bit integer is refused with its sub-format and size.
  const fs::path deep = dir.path / "deep.wav";
  ASSERT_EQ(run("sox -n -r 48000 -c 1 -b 24 '" + deep.string() + "' synth 0.1 sine 440 gain -3").status, 0);
  // The tag reported is 1, the PCM sub-format, and not the outer 0xFFFE.
  EXPECT_EQ(wav::read(load(deep)).error().display(),
            "unsupported format: format tag 1, 24 bits (16-bit PCM or 32-bit float)");
}

TEST(IndependentReaders, OpusToolsAcceptAndDecodeOurVoiceNote) {
  if (!have("opusinfo") || !have("opusdec")) GTEST_SKIP() << "opus-tools is not installed";
  TempDir dir;
  auto enc = opus::Encoder::create_voice_note(32000).value();
  // The encoder's lookahead goes into the file as the pre-skip, which tells players how many
  // leading samples to drop.
  auto writer = ogg::OggOpusWriter::open(0x2a2a2a2a, static_cast<std::uint16_t>(enc.lookahead()));
  const auto samples = talker(96000);
  std::array<std::uint8_t, opus::kMaxPacketBytes> buf{};
  // 96000 samples are exactly 200 frames of 480. A length that is not a multiple would make the
  // last span run past the end.
  for (std::size_t i = 0; i < samples.size(); i += opus::kFrameSamples) {
    const auto len = enc.encode(std::span(samples.data() + i, opus::kFrameSamples), buf).value();
    ASSERT_TRUE(writer.add_packet(std::span(buf.data(), len), 480));
  }
  const fs::path note = dir.path / "note.opus";
  save(note, std::move(writer).finish());

  const auto info = run("opusinfo '" + note.string() + "'");
  EXPECT_EQ(info.status, 0) << info.output;
  // The report text is searched as well as the status, so that a complaint printed by opusinfo
  // also fails the test.
  EXPECT_EQ(info.output.find("WARNING"), std::string::npos) << info.output;
  EXPECT_EQ(info.output.find("ERROR"), std::string::npos) << info.output;
  EXPECT_NE(info.output.find("Channels: 1"), std::string::npos) << info.output;
  EXPECT_NE(info.output.find("zelko"), std::string::npos) << info.output;

  const fs::path decoded = dir.path / "note.wav";
  // Dither would add noise to the sample comparison below, and the fixed rate keeps the output at
  // 48 kHz.
  const auto dec = run("opusdec --no-dither --rate 48000 '" + note.string() + "' '" + decoded.string() + "'");
  ASSERT_EQ(dec.status, 0) << dec.output;
  auto w = wav::load_mono(load(decoded));
  ASSERT_TRUE(w) << w.error().display();
  EXPECT_EQ(w->rate, 48000u);
  // opusdec plays what was decoded after the pre-skip.
  EXPECT_EQ(w->samples.size(), samples.size() - enc.lookahead());

  // It decodes exactly our packets: compare with our own decoding of the file.
  const auto file = load(note);
  auto msg = ogg::read_voice_message(file).value();
  auto ours = opus::Decoder::create().value();
  std::vector<float> mine, frame(opus::kFrameSamples);
  for (const auto& p : msg.packets) {
    // The decoder carries state from packet to packet, so the packets must go through one decoder
    // in file order.
    ASSERT_EQ(ours.decode(p, frame).value(), 480);
    mine.insert(mine.end(), frame.begin(), frame.end());
  }
  double worst = 0, energy_in = 0, energy_out = 0;
  for (std::size_t i = 0; i < w->samples.size(); ++i) {
    // Our decoding still contains the pre-skip and opusdec's does not, so its sample i is ours at
    // i + pre_skip. With that delay removed, sample i also lines up with the input.
    worst = std::max(worst, std::fabs(static_cast<double>(w->samples[i]) - mine[i + msg.pre_skip]));
    energy_out += w->samples[i] * w->samples[i];
    energy_in += samples[i] * samples[i];
  }
  // Two steps of 16-bit audio leave room for rounding, but not for a different decoding.
  EXPECT_LT(worst, 2.0 / 32768);
  // The codec is lossy, so the input is compared by total energy only. Energies are squares, hence
  // 10 and not 20 times the logarithm.
  const double level_db = 10 * std::log10(energy_out / energy_in);
  std::printf("voice note decoded by opusdec: level %.2f dB against the input\n", level_db);
  EXPECT_NEAR(level_db, 0.0, 1.5);
}

}  // namespace
}  // namespace zelko::audio
