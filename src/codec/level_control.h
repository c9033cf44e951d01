// LevelControl: the DEFLATE level of a stream's packets, chosen from how
// long the encoding of each frame takes against the frame period. A decoder
// reads any level, so the choice is the encoder's alone.
//
// The level stays at its highest (6) while the recent frames' encoding
// (a moving average) fits in half the frame period; above that it steps
// down one level (to 1 at the lowest), and after a step it waits a few
// frames to see the effect before the next one. While the average stays
// under a quarter of the period for a second's worth of frames it steps
// back up. Without a period the level stays at the highest.
//
// Owner: one encoder; one thread at a time. The durations come from the
// caller, so tests drive it with any clock.
#pragma once

#include <chrono>

namespace tavmir::codec {

class LevelControl {
 public:
  static constexpr int kHighest = 6;
  static constexpr int kLowest = 1;

  // SetPeriod sets the frame period (zero or less: none, the highest level).
  void SetPeriod(std::chrono::nanoseconds period);
  // Observe records one frame's encoding time; true when the level changed.
  bool Observe(std::chrono::nanoseconds took);
  int Level() const { return level_; }
  // Average is the moving average of the encoding times.
  std::chrono::nanoseconds Average() const { return std::chrono::nanoseconds(static_cast<long long>(avg_)); }

 private:
  std::chrono::nanoseconds period_{0};
  int level_ = kHighest;
  double avg_ = 0;      // moving average of the encoding time, in ns
  bool primed_ = false;  // avg_ holds a first observation
  int settle_ = 0;       // frames to wait after a change
  int roomy_ = 0;        // frames in a row under a quarter of the period
};

}  // namespace tavmir::codec
