// WAV and Ogg Opus readers on arbitrary bytes: the WAV input is a user file,
// voice messages come from other people.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "audio/ogg_opus.hpp"
#include "audio/voice_note_length.hpp"
#include "audio/wav.hpp"
#include "audio/wav_stream.hpp"

namespace {

// The bytes as the wav-in file reader sees a file.
class Bytes final : public zelko::audio::wav::ByteSource {
 public:
  explicit Bytes(std::span<const std::uint8_t> b) : b_(b) {}
  zelko::Result<std::size_t> read(std::span<std::uint8_t> out) override {
    const std::size_t n =
        std::min<std::uint64_t>(out.size(), b_.size() - std::min<std::uint64_t>(at_, b_.size()));
    if (n > 0) std::memcpy(out.data(), b_.data() + at_, n);
    at_ += n;
    return n;
  }
  zelko::Result<void> skip(std::uint64_t n) override {
    at_ += n;
    return {};
  }
  bool seek(std::uint64_t offset) override {
    at_ = offset;
    return true;
  }

 private:
  std::span<const std::uint8_t> b_;
  std::uint64_t at_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  if (auto w = zelko::audio::wav::read(bytes)) {
    std::size_t total = 0;
    for (const auto& c : w->channels) total += c.size();
    if (total > size) __builtin_trap();  // never more samples than bytes
  }
  (void)zelko::audio::wav::load_mono(bytes);
  Bytes in(bytes);
  if (auto header = zelko::audio::wav::read_header(in)) {
    if (auto reader = zelko::audio::wav::MonoReader::open(in, *header, UINT64_MAX)) {
      std::vector<float> block(4096);
      while (auto n = reader->read(block)) {
        if (*n == 0) break;
      }
      if (reader->frames_read() > size / 2) __builtin_trap();  // never more frames than the bytes hold
    }
  }
  if (auto m = zelko::audio::ogg::read_voice_message(bytes)) {
    for (const auto& p : m->packets)
      if (p.data() < data || p.data() + p.size() > data + size) __builtin_trap();  // views stay inside
  }
  (void)zelko::audio::clip::voice_note_length(bytes);
  return 0;
}
