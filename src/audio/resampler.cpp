#include "audio/resampler.hpp"

#include <samplerate.h>

#include <algorithm>
#include <cmath>

namespace zelko::audio::resample {

void SrcDeleter::operator()(SRC_STATE_tag* s) const { src_delete(s); }

void SampleQueue::push(std::span<const float> samples) {
  if (samples.empty()) return;
  if (size_ + samples.size() > buf_.size()) {
    std::vector<float> grown(std::max(buf_.size() * 2, size_ + samples.size()));
    const std::size_t had = size_;
    pop(std::span(grown.data(), had));
    buf_.swap(grown);
    head_ = 0;
    size_ = had;
  }
  const std::size_t cap = buf_.size();
  std::size_t tail = (head_ + size_) % cap;
  for (float x : samples) {
    buf_[tail] = x;
    tail = tail + 1 == cap ? 0 : tail + 1;
  }
  size_ += samples.size();
}

std::size_t SampleQueue::pop(std::span<float> dst) {
  const std::size_t n = std::min(dst.size(), size_);
  const std::size_t cap = buf_.size();
  for (std::size_t i = 0; i < n; ++i) {
    dst[i] = buf_[head_];
    head_ = head_ + 1 == cap ? 0 : head_ + 1;
  }
  size_ -= n;
  if (size_ == 0) head_ = 0;
  return n;
}

namespace {

// libsamplerate's error numbers are not in its public header; these are its
// "malloc failed" and "bad ratio" codes, used only to fetch their texts.
constexpr int kSrcMallocFailed = 1;
constexpr int kSrcBadRatio = 6;

std::size_t chunk_for(std::uint32_t in_rate) { return std::max<std::size_t>(in_rate / 100, 32); }

// The converter's own text for its code.
Error converter_error(int code) { return make_error(ErrorKind::Resampler, src_strerror(code)); }

}  // namespace

Resampler::Resampler(std::uint32_t in_rate, std::uint32_t out_rate, double limit,
                     std::unique_ptr<SRC_STATE_tag, SrcDeleter> s)
    : state_(std::move(s)),
      nominal_(static_cast<double>(out_rate) / static_cast<double>(in_rate)),
      ratio_(nominal_),
      limit_(limit),
      chunk_(chunk_for(in_rate)),
      input_(8 * chunk_),
      in_buf_(chunk_),
      out_buf_(static_cast<std::size_t>(static_cast<double>(chunk_) * nominal_ * limit) + 10),
      output_(8 * out_buf_.size()) {}

Result<Resampler> Resampler::make(std::uint32_t in_rate, std::uint32_t out_rate, double limit) {
  const double ratio = in_rate == 0 ? 0.0 : static_cast<double>(out_rate) / static_cast<double>(in_rate);
  if (!src_is_valid_ratio(ratio) || !src_is_valid_ratio(ratio * limit) || !src_is_valid_ratio(ratio / limit))
    return std::unexpected(converter_error(kSrcBadRatio));
  int err = 0;
  std::unique_ptr<SRC_STATE_tag, SrcDeleter> s(src_new(SRC_SINC_FASTEST, 1, &err));
  if (!s) return std::unexpected(converter_error(err != 0 ? err : kSrcMallocFailed));
  return Resampler(in_rate, out_rate, limit, std::move(s));
}

Result<std::optional<Resampler>> Resampler::create(std::uint32_t in_rate, std::uint32_t out_rate) {
  if (in_rate == out_rate) return std::optional<Resampler>();
  auto r = make(in_rate, out_rate, 1.0);
  if (!r) return std::unexpected(r.error());
  return std::optional<Resampler>(std::move(*r));
}

Result<Resampler> Resampler::create_adjustable(std::uint32_t in_rate, std::uint32_t out_rate) {
  return make(in_rate, out_rate, 1.01);
}

Result<void> Resampler::process(std::span<const float> samples) {
  input_.push(samples);
  while (input_.size() >= chunk_) {
    input_.pop(in_buf_);
    SRC_DATA d{};
    d.data_in = in_buf_.data();
    d.input_frames = static_cast<long>(chunk_);
    d.data_out = out_buf_.data();
    d.output_frames = static_cast<long>(out_buf_.size());
    d.src_ratio = ratio_;
    d.end_of_input = 0;
    // The converter may hold back input it has not used yet; feed it until the chunk is taken.
    while (d.input_frames > 0) {
      const int err = src_process(state_.get(), &d);
      if (err != 0) return std::unexpected(converter_error(err));
      output_.push(std::span<const float>(out_buf_.data(), static_cast<std::size_t>(d.output_frames_gen)));
      if (d.input_frames_used == 0 && d.output_frames_gen == 0) break;
      d.data_in += d.input_frames_used;
      d.input_frames -= d.input_frames_used;
    }
  }
  return {};
}

bool Resampler::pop_exact(std::span<float> dst, std::size_t n) {
  if (output_.size() < n || dst.size() < n) return false;
  if (n > 0) output_.pop(dst.first(n));
  return true;
}

std::size_t Resampler::pop_up_to(std::span<float> dst, std::size_t n) {
  return output_.pop(dst.first(std::min(n, dst.size())));
}

bool Resampler::set_ratio_relative(double r) {
  if (std::isnan(r)) return true;
  r = std::clamp(r, 1.0 / 1.01, 1.01);
  const double next = r * nominal_;
  const double rel = next / nominal_;
  if (rel < 1.0 / limit_ - 1e-12 || rel > limit_ + 1e-12) return true;
  ratio_ = next;
  return false;
}

}  // namespace zelko::audio::resample
