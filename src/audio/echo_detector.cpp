/*
 * Keeps rings of recent microphone and far-end levels and looks for the lag at which their changes
 * agree. Each tick should call push_far before process, because lags are counted back from the
 * newest far entry. Every tenth process call runs analyse, which sets, renews or moves the lock.
 * While locked, process predicts the echo level from the delayed far end and treats a clearly
 * louder microphone as near-end talk.
 */
#include "audio/echo_detector.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace zelko::audio::echo {
namespace {

constexpr float kDeltaClamp = 6.0f;
constexpr float kMatchThreshold = 0.65f;
constexpr int kDeltas = kMicHistory - 1;

float clamp_level(float db) { return std::isnan(db) ? -60.0f : std::clamp(db, -60.0f, 0.0f); }
float clamp_delta(float d) { return std::clamp(d, -kDeltaClamp, kDeltaClamp); }
int distance(int a, int b) { return a > b ? a - b : b - a; }

}  // namespace

EchoDetector::EchoDetector(bool forced_leak) : forced_leak_(forced_leak) {
  mic_.fill(-60.0f);
  far_.fill(-60.0f);
}

void EchoDetector::push_far(float level_db) {
  far_[far_index_] = clamp_level(level_db);
  far_index_ = (far_index_ + 1) % kFarHistory;
}

float EchoDetector::far_at_age(int age) const {
  // The remainder of a negative number is negative in C++, hence the second wrap: index 0 and age
  // 0 give -1, then 209.
  return far_[((far_index_ - 1 - age) % kFarHistory + kFarHistory) % kFarHistory];
}

bool EchoDetector::process(float level_db) {
  const float a = clamp_level(level_db);
  mic_[mic_index_] = a;
  mic_index_ = (mic_index_ + 1) % kMicHistory;
  if (since_lock_ < std::numeric_limits<std::uint32_t>::max()) ++since_lock_;
  if (++frame_counter_ > 9) {
    frame_counter_ = 0;
    analyse();
  }
  // Checked after analyse, so a renewal in this same call keeps the lock. Without one it expires
  // after 100 calls, about ten analyses.
  if (locked_ && since_lock_ > 99) {
    locked_ = false;
    stable_ = 0;
  }
  mic_floor_ = a < mic_floor_ ? a : std::min(a, mic_floor_ + 0.02f);
  if (locked_) {
    float peak = -60.0f;
    for (int age = std::max(0, locked_lag_ - 2); age <= locked_lag_ + 2 && age < kFarHistory; ++age) {
      peak = std::max(peak, far_at_age(age));
    }
    // The prediction falls by at most 1 dB a frame, which covers an echo that dies away slowly. A
    // far peak of -20 with a loss of 20 predicts -40, so talk needs a level above -30.
    expected_ = std::max(expected_ - 1.0f, peak - level_diff_);
    if (a > std::max(expected_, mic_floor_) + 10.0f) {
      talk_hold_ = 20;
    } else if (talk_hold_ > 0) {
      --talk_hold_;
    }
  } else {
    expected_ = -60.0f;
    talk_hold_ = 0;
  }
  return locked_ || forced_leak_;
}

void EchoDetector::analyse() {
  for (int i = 0; i < kFarHistory; ++i) far_ordered_[i] = far_[(far_index_ + i) % kFarHistory];
  far_delta_[0] = 0.0f;
  for (int i = 1; i < kFarHistory; ++i) far_delta_[i] = clamp_delta(far_ordered_[i] - far_ordered_[i - 1]);
  // mic_ordered[j] = mic_[(mic_index_ + j) % 100]
  auto mic_at = [this](int j) { return mic_[(mic_index_ + j) % kMicHistory]; };
  double sx = 0, sxx = 0;
  for (int j = 0; j < kDeltas; ++j) {
    mic_delta_[j] = clamp_delta(mic_at(j + 1) - mic_at(j));
    sx += mic_delta_[j];
    sxx += static_cast<double>(mic_delta_[j]) * mic_delta_[j];
  }

  int best = 1;
  double best_r = -std::numeric_limits<double>::infinity();
  for (int lag = 1; lag <= kMaxLag; ++lag) {
    // Aligns the newest microphone change with the far change lag frames older. Lag 1 covers
    // indices 110 to 208, lag 100 covers 11 to 109, so the placeholder at index 0 is never used.
    const int start = kFarHistory - 1 - lag - (kDeltas - 1);
    double sy = 0, syy = 0, sxy = 0;
    for (int j = 0; j < kDeltas; ++j) {
      const double y = far_delta_[start + j];
      sy += y;
      syy += y * y;
      sxy += mic_delta_[j] * y;
    }
    const double den = (kDeltas * sxx - sx * sx) * (kDeltas * syy - sy * sy);
    const double root = den > 0 ? std::sqrt(den) : 0.0;
    // Pearson correlation; a flat history has no variance and scores 0 instead of dividing by
    // zero.
    const double r = root > 1e-6 ? (kDeltas * sxy - sx * sy) / root : 0.0;
    if (r > best_r) {
      best_r = r;
      best = lag;
    }
  }

  // Far levels aligned with the microphone history at the best lag.
  const int first = kFarHistory - kMicHistory - best;
  double mean = 0;
  for (int j = 0; j < kMicHistory; ++j) mean += far_ordered_[first + j];
  mean /= kMicHistory;
  double var = 0;
  int moving = 0;
  for (int j = 0; j < kMicHistory; ++j) {
    const double d = far_ordered_[first + j] - mean;
    var += d * d;
    if (j > 0 && std::abs(far_delta_[first + j]) >= 1.0f) ++moving;
  }
  best_lag_ = best;
  r_ = static_cast<float>(best_r);
  deviation_ = static_cast<float>(std::sqrt(var / kMicHistory));
  movement_ = moving;
  // A strong correlation alone isn't enough: the far level must also have varied, or small chance
  // changes could match.
  matched_ = deviation_ >= 6.0f && movement_ >= 10 && r_ >= kMatchThreshold;

  if (!matched_) {
    stable_ = 0;
    return;
  }
  if (stable_ == 0) {
    stable_ = 1;
  } else {
    stable_ = distance(best, previous_best_) <= 2 ? stable_ + 1 : 1;
  }
  previous_best_ = best;
  // A lag within 2 of the lock renews it at once. A first lock, or a move to another lag, needs
  // three matching analyses in a row that agree within 2 frames.
  const bool take = locked_ ? (distance(best, locked_lag_) <= 2 || stable_ >= 3) : stable_ >= 3;
  if (!take) return;
  locked_ = true;
  locked_lag_ = best;
  since_lock_ = 0;
  double diff = 0;
  int pairs = 0;
  for (int j = 0; j < kMicHistory; ++j) {
    const float far = far_ordered_[first + j];
    // Quiet far frames say little about the loss. A far level of -20 heard at -45 counts as 25 dB;
    // with fewer than 10 such pairs the old estimate stays.
    if (far >= -45.0f) {
      diff += far - mic_at(j);
      ++pairs;
    }
  }
  if (pairs >= 10) level_diff_ = std::max(0.0f, static_cast<float>(diff / pairs));
}

}  // namespace zelko::audio::echo
