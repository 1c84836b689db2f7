#pragma once
// Rehearsal aids that pass audio through files: the wav-in talker converted
// to 48 kHz and handed over once, and the mix recorder that writes the
// friends' mix to a 16-bit mono WAV file on a thread of its own.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/audio_error.hpp"
#include "base/spsc_ring.hpp"

namespace zelko::audio::harness {

inline constexpr std::size_t kMixRingSamples = 96000;

// The samples at 48 kHz with the gain applied (limited to +-1 unless the gain is
// exactly 1), or "the file has no samples", "cannot convert {} Hz: {}", "resampling: {}".
Result<std::vector<float>> mix_file(std::vector<float> samples, std::uint32_t rate, float gain_db);

// The first hand-over wins; later ones are ignored.
void submit_mix(std::vector<float> samples);
std::shared_ptr<const std::vector<float>> recorded_samples();

// The wav-out path; the first one set stays.
void set_mix_path(std::string path);
std::optional<std::string> mix_path();

// Body of "zelko-mix-recorder": drains the mix ring into the file every 20 ms
// until the running flag is clear, then completes the header.
void mix_recorder_thread(RingConsumer<float> ring, std::string path,
                         std::shared_ptr<std::atomic<bool>> running);
// Recorder threads inside mix_recorder_thread: the last one's file is complete once this is 0.
std::size_t mix_recorders_running();
// The same with a cap on the samples kept (the thread's cap is kMaxMixSamples).
void record_mix(RingConsumer<float> ring, const std::string& path, const std::atomic<bool>& running,
                std::uint64_t max_samples);

// Most samples a 16-bit WAV's 32-bit size fields can describe.
inline constexpr std::uint64_t kMaxMixSamples = (0xFFFFFFFFull - 36) / 2;

}  // namespace zelko::audio::harness
