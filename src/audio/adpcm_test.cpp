#include "audio/adpcm.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

using namespace tavmir;
using namespace tavmir::audio;

namespace {

std::vector<int16_t> sine(double hz, int rate, size_t n, double amplitude) {
  std::vector<int16_t> out(n);
  for (size_t i = 0; i < n; i++) {
    out[i] = static_cast<int16_t>(std::lround(amplitude * std::sin(2 * std::numbers::pi * hz * double(i) / rate)));
  }
  return out;
}

}  // namespace

TEST(Adpcm, EncodeVectors) {
  struct Case {
    const char* name;
    std::vector<int16_t> in;
    Bytes block;
  };
  const Case cases[] = {
      {"empty", {}, {0, 0, 0, 0}},
      // The predictor climbs from 0 at the start of every block: 0 + 7 + 3 + 1.
      {"one sample", {1000}, {0, 0, 0, 0, 0x07}},
      // First of a pair in the low nibble; the second swings down (sign bit).
      {"pair", {1000, -1000}, {0, 0, 0, 0, 0xF7}},
      // An odd count leaves the last high nibble 0.
      {"three", {1000, -1000, 0}, {0, 0, 0, 0, 0xF7, 0x02}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Encode(c.in), c.block) << c.name;
    EXPECT_EQ(Encode(c.in).size(), BlockSize(c.in.size())) << c.name;
  }
}

TEST(Adpcm, DecodeCountsAndHeaders) {
  struct Case {
    const char* name;
    Bytes block;
    int count;
    std::vector<int16_t> out;
  };
  const Case cases[] = {
      {"one sample", {0, 0, 0, 0, 0x07}, 1, {11}},
      {"pair", {0, 0, 0, 0, 0xF7}, 2, {11, -19}},
      {"no codes", {0, 0, 0, 0}, 0, {}},
      {"shorter than a header", {0, 0, 0}, 5, {}},
      // Three samples in six bytes: the count tells the zero high nibble from
      // a fourth sample; 0 or any count beyond the capacity means all four.
      {"count 3", {0, 0, 0, 0, 0xF7, 0x02}, 3, {11, -19, 2}},
      {"count 0", {0, 0, 0, 0, 0xF7, 0x02}, 0, {11, -19, 2, 5}},
      {"negative count", {0, 0, 0, 0, 0xF7, 0x02}, -1, {11, -19, 2, 5}},
      {"count beyond", {0, 0, 0, 0, 0xF7, 0x02}, 100, {11, -19, 2, 5}},
      // The index byte is signed and clamped: 0xFF is index 0, 96 is 88.
      {"index -1", {0, 0, 0xFF, 0, 0x07}, 1, {11}},
      {"index 96", {0, 0, 0x60, 0, 0x07}, 1, {32767}},
      {"index 88 down", {0, 0, 88, 0, 0x0F}, 1, {-32768}},
      // The predictor of the header is signed and the sum clamps.
      {"predictor top", {0x7F, 0xFF, 0, 0, 0x07}, 1, {32767}},
      {"predictor bottom", {0x80, 0x00, 0, 0, 0x0F}, 1, {-32768}},
      {"predictor -100", {0xFF, 0x9C, 0, 0, 0x00}, 1, {-100}},
  };
  for (const auto& c : cases) EXPECT_EQ(Decode(c.block, c.count), c.out) << c.name;
}

TEST(Adpcm, RoundTripFollowsTheSignal) {
  // After a short attack from the zero start, a loud tone and quiet noise both
  // come back close to the input.
  for (double amplitude : {30000.0, 300.0}) {
    auto in = sine(440, 48000, 4800, amplitude);
    auto out = Decode(Encode(in), static_cast<int>(in.size()));
    ASSERT_EQ(out.size(), in.size());
    double err = 0, sig = 0;
    for (size_t i = 100; i < in.size(); i++) {
      err += std::pow(double(out[i]) - in[i], 2);
      sig += std::pow(double(in[i]), 2);
    }
    EXPECT_GT(10 * std::log10(sig / err), 20) << "amplitude " << amplitude;  // signal-to-noise in dB
  }
  // A full-scale square wave rides along both rails without wrapping around.
  std::vector<int16_t> square;
  for (int i = 0; i < 400; i++) square.push_back((i / 50) % 2 ? int16_t{-32768} : int16_t{32767});
  auto out = Decode(Encode(square), 400);
  for (int i = 0; i < 400; i++) {
    if (i % 50 < 30) continue;  // the swing
    if ((i / 50) % 2) {
      ASSERT_LT(out[i], -32000) << i;
    } else {
      ASSERT_GT(out[i], 32000) << i;
    }
  }
}

TEST(Adpcm, FramePayload) {
  Bytes three = EncodeFrame(std::vector<int16_t>{1000, -1000, 0});
  EXPECT_EQ(three, (Bytes{0x00, 0x03, 0, 0, 0, 0, 0xF7, 0x02}));
  EXPECT_EQ(DecodeFrame(three), (std::vector<int16_t>{11, -19, 2}));

  EXPECT_TRUE(DecodeFrame({}).empty());
  EXPECT_TRUE(DecodeFrame(Bytes{0x00}).empty());
  EXPECT_TRUE(DecodeFrame(Bytes{0x00, 0x05}).empty());  // a count but no block

  // The largest frame keeps its odd count; longer runs are cut to it.
  std::vector<int16_t> many(MaxFrameSamples + 10, 7);
  Bytes big = EncodeFrame(many);
  EXPECT_EQ(big.size(), 2 + BlockSize(MaxFrameSamples));
  EXPECT_EQ(big[0], 0xFF);
  EXPECT_EQ(big[1], 0xFF);
  EXPECT_EQ(DecodeFrame(big).size(), MaxFrameSamples);
}
