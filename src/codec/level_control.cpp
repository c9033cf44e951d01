#include "codec/level_control.h"

#include <algorithm>

namespace tavmir::codec {

namespace {

// The moving average weighs the newest frame by a quarter.
constexpr double kWeight = 0.25;
// Frames to wait after a change before judging again.
constexpr int kSettleFrames = 8;

}  // namespace

void LevelControl::SetPeriod(std::chrono::nanoseconds period) {
  period_ = period.count() > 0 ? period : std::chrono::nanoseconds(0);
  if (period_.count() == 0) level_ = kHighest;
  roomy_ = 0;
}

bool LevelControl::Observe(std::chrono::nanoseconds took) {
  const double t = static_cast<double>(std::max<long long>(took.count(), 0));
  avg_ = primed_ ? avg_ + kWeight * (t - avg_) : t;
  primed_ = true;
  if (period_.count() == 0) return false;
  if (settle_ > 0) {
    settle_--;
    return false;
  }
  const double period = static_cast<double>(period_.count());
  if (avg_ > period / 2) {
    roomy_ = 0;
    if (level_ == kLowest) return false;
    level_--;
    settle_ = kSettleFrames;
    return true;
  }
  if (avg_ < period / 4) {
    // A second's worth of frames (at least 8) with room before going up.
    const int needed = std::max(8, static_cast<int>(1e9 / period));
    if (++roomy_ < needed || level_ == kHighest) return false;
    roomy_ = 0;
    level_++;
    settle_ = kSettleFrames;
    return true;
  }
  roomy_ = 0;
  return false;
}

}  // namespace tavmir::codec
