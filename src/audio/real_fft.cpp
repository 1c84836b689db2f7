#include "audio/real_fft.hpp"

#include <kiss_fftr.h>

#include <cstdlib>

static_assert(sizeof(kiss_fft_cpx) == sizeof(zelko::audio::fft::Complex));
static_assert(sizeof(kiss_fft_scalar) == sizeof(float));

namespace zelko::audio::fft {

void RealFft::Deleter::operator()(void* cfg) const { kiss_fftr_free(cfg); }

RealFft::RealFft()
    : forward_(kiss_fftr_alloc(kSize, 0, nullptr, nullptr)),
      inverse_(kiss_fftr_alloc(kSize, 1, nullptr, nullptr)) {
  // Out of memory at start-up: nothing sensible can go on.
  if (!forward_ || !inverse_) std::abort();
}

RealFft::~RealFft() = default;

void RealFft::forward(std::span<const float> time, std::span<Complex> bins) {
  kiss_fftr(static_cast<kiss_fftr_cfg>(forward_.get()), time.data(),
            reinterpret_cast<kiss_fft_cpx*>(bins.data()));
}

void RealFft::inverse(std::span<const Complex> bins, std::span<float> time) {
  kiss_fftri(static_cast<kiss_fftr_cfg>(inverse_.get()), reinterpret_cast<const kiss_fft_cpx*>(bins.data()),
             time.data());
}

}  // namespace zelko::audio::fft
