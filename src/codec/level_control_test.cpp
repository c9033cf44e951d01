// The compression level against a frame period of 33 ms, with encoding
// times made up by the test (no clock).
#include "codec/level_control.h"

#include <gtest/gtest.h>

using namespace tavmir::codec;
using namespace std::chrono_literals;

namespace {

// feed observes took n times and returns how many changes it reported.
int feed(LevelControl& c, std::chrono::nanoseconds took, int n) {
  int changes = 0;
  for (int i = 0; i < n; i++) changes += c.Observe(took) ? 1 : 0;
  return changes;
}

}  // namespace

TEST(LevelControl, StepsDownUnderLoadAndBackUpWithRoom) {
  LevelControl c;
  c.SetPeriod(33ms);
  // Within half the period: level 6 stays, nothing to report.
  EXPECT_EQ(feed(c, 15ms, 100), 0);
  EXPECT_EQ(c.Level(), 6);
  // Slow frames: one step per settling pause, down to 1 and no lower.
  EXPECT_EQ(feed(c, 30ms, 1), 1);
  EXPECT_EQ(c.Level(), 5);
  EXPECT_EQ(feed(c, 30ms, 8), 0) << "a step waits to see its effect";
  EXPECT_EQ(feed(c, 30ms, 200), 4);
  EXPECT_EQ(c.Level(), 1);
  // Between a quarter and a half: stays where it is.
  EXPECT_EQ(feed(c, 12ms, 200), 0);
  EXPECT_EQ(c.Level(), 1);
  // Room for a second's worth of frames each time: back up to 6.
  EXPECT_EQ(feed(c, 2ms, 30), 0);
  EXPECT_EQ(feed(c, 2ms, 1000), 5);
  EXPECT_EQ(c.Level(), 6);
}

TEST(LevelControl, ASingleSlowFrameAndNoPeriodChangeNothing) {
  LevelControl c;
  c.SetPeriod(33ms);
  feed(c, 5ms, 50);
  EXPECT_FALSE(c.Observe(40ms)) << "one slow frame in a calm stream";
  EXPECT_EQ(c.Level(), 6);
  LevelControl fixed;  // no period: the highest level whatever it takes
  EXPECT_EQ(feed(fixed, 1s, 100), 0);
  EXPECT_EQ(fixed.Level(), 6);
  c.SetPeriod(0ns);
  EXPECT_EQ(c.Level(), 6);
}
