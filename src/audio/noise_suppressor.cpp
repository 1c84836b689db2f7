#include "audio/noise_suppressor.hpp"

#include <speex/speex_preprocess.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>

namespace zelko::audio::denoise {
namespace {

// The preprocessor's speech probability never drops below 0.1 and sits around
// 0.3-0.5 on steady noise, while voiced frames read 0.8 and more. Stretch the
// band in between so that noise lands well under the chain's 0.5 and 0.6
// thresholds and voice well over them.
constexpr float kNoiseTop = 0.4f;
constexpr float kVoiceBottom = 0.9f;

SpeexPreprocessState* as_state(void* p) { return static_cast<SpeexPreprocessState*>(p); }

spx_int16_t to_int16(float x) {
  if (std::isnan(x)) return 0;
  return static_cast<spx_int16_t>(std::lround(std::clamp(x, -32768.0f, 32767.0f)));
}

}  // namespace

void NoiseSuppressor::Deleter::operator()(void* state) const {
  speex_preprocess_state_destroy(as_state(state));
}

NoiseSuppressor::NoiseSuppressor() : state_(speex_preprocess_state_init(kFrame, 48000)) {
  if (!state_) std::abort();  // out of memory at build
  auto* st = as_state(state_.get());
  spx_int32_t on = 1, off = 0;
  speex_preprocess_ctl(st, SPEEX_PREPROCESS_SET_DENOISE, &on);
  speex_preprocess_ctl(st, SPEEX_PREPROCESS_SET_AGC, &off);
  speex_preprocess_ctl(st, SPEEX_PREPROCESS_SET_DEREVERB, &off);
}

NoiseSuppressor::~NoiseSuppressor() = default;

float NoiseSuppressor::process(std::span<const float> in, std::span<float> out) {
  if (in.size() != kFrame || out.size() != kFrame) {
    std::copy_n(in.begin(), std::min(in.size(), out.size()), out.begin());
    return 0.0f;
  }
  std::array<spx_int16_t, kFrame> pcm;
  for (int i = 0; i < kFrame; ++i) pcm[i] = to_int16(in[i]);
  auto* st = as_state(state_.get());
  speex_preprocess_run(st, pcm.data());
  spx_int32_t prob = 0;
  speex_preprocess_ctl(st, SPEEX_PREPROCESS_GET_PROB, &prob);
  for (int i = 0; i < kFrame; ++i) out[i] = static_cast<float>(pcm[i]);
  const float raw = static_cast<float>(prob) / 100.0f;
  return std::clamp((raw - kNoiseTop) / (kVoiceBottom - kNoiseTop), 0.0f, 1.0f);
}

}  // namespace zelko::audio::denoise
