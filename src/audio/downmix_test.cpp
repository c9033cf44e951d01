/*
 * Checks the mono mixdown and its final clamp. Small helpers serialize samples into the
 * little-endian bytes a device would deliver, a table runs them through downmixMono in several
 * formats, and a second test feeds clampToInt16 directly at its rounding and clipping edges.
 */
#include "audio/downmix.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

using namespace tavmir;
using namespace tavmir::audio;

namespace {

// Copies the bit pattern rather than the value, low byte first, so NaN and out-of-range floats
// reach the decoder as they are.
Bytes floats(std::initializer_list<float> v) {
  Bytes out;
  for (float f : v) {
    auto u = std::bit_cast<uint32_t>(f);
    for (int i = 0; i < 4; i++) out.push_back(static_cast<uint8_t>(u >> (8 * i)));
  }
  return out;
}
Bytes ints16(std::initializer_list<int16_t> v) {
  Bytes out;
  for (int16_t s : v) {
    out.push_back(static_cast<uint8_t>(s));
    out.push_back(static_cast<uint8_t>(static_cast<uint16_t>(s) >> 8));
  }
  return out;
}
Bytes ints32(std::initializer_list<int32_t> v) {
  Bytes out;
  for (int32_t s : v) {
    for (int i = 0; i < 4; i++) out.push_back(static_cast<uint8_t>(static_cast<uint32_t>(s) >> (8 * i)));
  }
  return out;
}

}  // namespace

TEST(Downmix, FramesToMono) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    Bytes in;
    int channels, bits;
    bool isFloat;
    std::vector<int16_t> out;
  };
  // Integers scale by a power of two on input but by 32767 on output, so -32768 becomes -1.0 and
  // then -32767. In the clamping case the first frame averages to -0.5, or -16383.5, which rounds
  // to -16384; the second averages to -2 and clips.
  const Case cases[] = {
      {"float opposite", floats({0.5f, -0.5f}), 2, 32, true, {0}},
      {"float full", floats({1.0f, 1.0f}), 2, 32, true, {32767}},
      {"float quarter rounds up", floats({0.25f, 0.25f}), 2, 32, true, {8192}},  // 8191.75
      {"float beyond full clamps", floats({2.0f, -3.0f, -2.0f, -2.0f}), 2, 32, true, {-16384, -32768}},
      {"float NaN is silence", floats({nan, nan}), 2, 32, true, {0}},
      {"int16 extremes", ints16({32767, -32768}), 1, 16, false, {32766, -32767}},
      {"int16 stereo average", ints16({1000, 3000, -2, -2}), 2, 16, false, {2000, -2}},
      {"int32 extremes", ints32({2147483647, -2147483647 - 1}), 1, 32, false, {32767, -32767}},
      // Floats are read only at 32 bits; a 16-bit format is integer whatever the flag.
      {"int16 flagged float", ints16({16384}), 1, 16, true, {16384}},
      // Unknown widths give silence of the right length.
      {"24-bit", Bytes(12, 0x7f), 2, 24, false, {0, 0}},
      {"partial frame ignored", floats({1.0f, 1.0f, 1.0f}), 2, 32, true, {32767}},
      {"no channels", floats({1.0f}), 0, 32, true, {}},
      {"zero width", Bytes(4, 1), 2, 4, false, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(downmixMono(c.in, c.channels, c.bits, c.isFloat), c.out) << c.name;
}

// -1.0 maps to -32767, so only input beyond full scale reaches -32768.
TEST(Downmix, ClampRoundsHalvesAwayFromZero) {
  EXPECT_EQ(clampToInt16(0.5 / 32767), 1);
  EXPECT_EQ(clampToInt16(-0.5 / 32767), -1);
  EXPECT_EQ(clampToInt16(-1.0), -32767);
  EXPECT_EQ(clampToInt16(-1.5), -32768);
  EXPECT_EQ(clampToInt16(INFINITY), 32767);
}
