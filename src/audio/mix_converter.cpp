/*
 * Builds up a file's samples at 48 kHz while they arrive in blocks. A converter starts in create,
 * takes any number of push calls and ends with one finish, which flushes the resampler's tail and
 * scales the result. What the resampler makes goes through take into out_, while pushed_ counts
 * the input and so fixes the length finish aims for. mix_file runs the same sequence for samples
 * already in memory.
 */
#include "audio/mix_converter.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace zelko::audio::harness {

namespace {

Error no_samples() { return make_error(ErrorKind::NoSamples, "the file has no samples"); }
Error resampling(const Error& e) {
  return make_error(ErrorKind::Resampler, fmt::format("resampling: {}", e.text()));
}

}  // namespace

Result<MixConverter> MixConverter::create(std::uint32_t rate, float gain_db) {
  if (rate == 0) return std::unexpected(no_samples());
  auto rs = resample::Resampler::create(rate, 48000);
  if (!rs)
    return std::unexpected(
        make_error(ErrorKind::Resampler, fmt::format("cannot convert {} Hz: {}", rate, rs.error().text())));
  // Decibels become a factor here: -20 dB gives 0.1, and 0 dB gives exactly 1, which makes finish
  // skip both scaling and clamping.
  return MixConverter(rate, std::pow(10.0f, gain_db / 20.0f), std::move(*rs));
}

MixConverter::MixConverter(std::uint32_t rate, float gain, std::optional<resample::Resampler> rs)
    : rate_(rate), gain_(gain), rs_(std::move(rs)) {}

void MixConverter::take(std::uint64_t up_to) {
  const std::size_t at = out_.size();
  if (at >= up_to) return;
  // at is below up_to here, so the difference cannot wrap.
  const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(rs_->queued(), up_to - at));
  out_.resize(at + n);
  rs_->pop_up_to(std::span(out_).subspan(at), n);
}

Result<void> MixConverter::push(std::span<const float> samples) {
  pushed_ += samples.size();
  if (!rs_) {
    out_.insert(out_.end(), samples.begin(), samples.end());
    return {};
  }
  if (auto p = rs_->process(samples); !p) return std::unexpected(resampling(p.error()));
  take(UINT64_MAX);
  return {};
}

Result<std::vector<float>> MixConverter::finish() && {
  if (pushed_ == 0) return std::unexpected(no_samples());
  if (rs_) {
    // The converter holds back what its filter has not reached yet: silence pushes it out, and
    // what comes past the file's own length is left behind (the samples stay as reserved).
    const std::uint64_t expected = pushed_ * 48000 / rate_;
    // 1000 samples at 44100 Hz call for 1088, rounded down; at most 8 blocks of silence are fed to
    // get there.
    const std::vector<float> zeros(1024, 0.0f);
    for (int i = 0; i < 8 && out_.size() < expected; ++i) {
      if (auto p = rs_->process(zeros); !p) return std::unexpected(resampling(p.error()));
      take(expected);
    }
  }
  if (gain_ != 1.0f)
    for (float& s : out_) s = std::clamp(s * gain_, -1.0f, 1.0f);
  return std::move(out_);
}

Result<std::vector<float>> mix_file(std::vector<float> samples, std::uint32_t rate, float gain_db) {
  if (samples.empty()) return std::unexpected(no_samples());
  auto c = MixConverter::create(rate, gain_db);
  if (!c) return std::unexpected(c.error());
  // create has already refused rate 0, so this division is defined.
  c->reserve(samples.size() * 48000 / rate);
  if (auto p = c->push(samples); !p) return std::unexpected(p.error());
  return std::move(*c).finish();
}

}  // namespace zelko::audio::harness
