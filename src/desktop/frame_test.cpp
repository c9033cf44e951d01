/*
 * Checks the frame helpers and the BGRX conversion against results worked out pixel by pixel. Most
 * frame tests start from a picture whose bytes encode their own coordinates, so a sample taken
 * from the wrong place shows up as a wrong value. The conversion test compares whichever routine
 * the running CPU selects with the plain byte rule.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "desktop/convert.h"
#include "desktop/frame.h"

using namespace tavmir::desktop;

namespace {

// A frame whose pixel (x, y) holds x, y, x ^ y, 255 (low bytes).
Frame pattern(int w, int h) {
  Frame f = NewFrame(w, h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t* p = f.Row(y) + x * 4;
      p[0] = static_cast<uint8_t>(x);
      p[1] = static_cast<uint8_t>(y);
      // Pixel (5, 3) holds 5, 3, 6, 255. Values repeat every 256 columns or rows because only the
      // low byte is kept.
      p[2] = static_cast<uint8_t>(x ^ y);
      p[3] = 255;
    }
  }
  return f;
}

TEST(Frame, NewFrameIsZeroFilledAndPacked) {
  Frame f = NewFrame(3, 2);
  EXPECT_EQ(f.Width, 3);
  EXPECT_EQ(f.Height, 2);
  EXPECT_EQ(f.Stride, 12);
  EXPECT_EQ(f.Pix, Pixels(24, 0));
}

TEST(Frame, CloneIsDeep) {
  Frame a = pattern(4, 4);
  Frame b = Clone(a);
  EXPECT_EQ(a.Pix, b.Pix);
  // Equal bytes at different addresses; the write below then confirms that the original keeps its
  // 0.
  EXPECT_NE(a.Pix.data(), b.Pix.data());
  b.Pix[0] = 99;
  EXPECT_EQ(a.Pix[0], 0);
}

TEST(Frame, Intersects) {
  struct Case {
    Rect a, b;
    bool want;
  } cases[] = {
      {{0, 0, 10, 10}, {5, 5, 10, 10}, true},
      {{0, 0, 10, 10}, {10, 0, 5, 5}, false},  // touching edges
      {{0, 0, 10, 10}, {0, 10, 5, 5}, false},
      {{0, 0, 10, 10}, {9, 9, 1, 1}, true},
      {{-5, -5, 6, 6}, {0, 0, 1, 1}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Intersects(c.a, c.b), c.want);
    // The answer must not depend on the order of the arguments.
    EXPECT_EQ(Intersects(c.b, c.a), c.want);
  }
}

TEST(Frame, DownscaleSamplesTopLeftPixel) {
  struct Case {
    // An exact division, a remainder that is dropped (5 / 3 = 1), a factor larger than the frame
    // (3 / 4 = 0, raised to 1), and a height of 7 whose last row is never sampled.
    int w, h, factor, ow, oh;
  } cases[] = {{1920, 1080, 4, 480, 270}, {5, 5, 3, 1, 1}, {3, 3, 4, 1, 1}, {10, 7, 2, 5, 3}};
  for (const auto& c : cases) {
    Frame src = pattern(c.w, c.h);
    Frame out = Downscale(src, c.factor);
    ASSERT_EQ(out.Width, c.ow);
    ASSERT_EQ(out.Height, c.oh);
    ASSERT_EQ(out.Stride, c.ow * 4);
    ASSERT_EQ(out.Pix.size(), static_cast<size_t>(c.ow * c.oh * 4));
    for (int i = 0; i < c.oh; ++i) {
      for (int j = 0; j < c.ow; ++j) {
        // Output pixel (j, i) must equal source pixel (j * factor, i * factor), all four bytes.
        ASSERT_EQ(0, std::memcmp(out.Row(i) + j * 4, src.Row(i * c.factor) + j * c.factor * 4, 4));
      }
    }
  }
}

TEST(Frame, DownscaleByOneOrLessReturnsTheSameFrame) {
  for (int factor : {1, 0, -3}) {
    Frame src = pattern(8, 8);
    // Taken before the move; moving a vector hands over its buffer, so the address must survive
    // into the result.
    const uint8_t* pix = src.Pix.data();
    Frame out = Downscale(std::move(src), factor);
    EXPECT_EQ(out.Pix.data(), pix) << factor;  // the very same pixels, no copy
    EXPECT_EQ(out.Width, 8);

    Frame keep = pattern(8, 8);
    Frame copy = Downscale(keep, factor);  // const&: the caller keeps its frame
    EXPECT_EQ(copy.Pix, keep.Pix);
  }
}

TEST(Frame, DownscaleOfEmptyFrameStaysEmpty) {
  // The minimum side of 1 must not apply here, as there is no pixel to copy.
  Frame out = Downscale(NewFrame(0, 0), 2);
  EXPECT_EQ(out.Width, 0);
  EXPECT_TRUE(out.Pix.empty());
}

}  // namespace

namespace tavmir::desktop {
namespace {

// Every length from 0 to 70 pixels: the vector loops and the scalar tail
// meet at different points.
TEST(ConvertTest, BGRXToRGBAAtEveryLength) {
  for (size_t n = 0; n <= 70; n++) {
    // One spare pixel of 0xEE follows the output, so a write just past the end is noticed.
    std::vector<uint8_t> src(n * 4), dst(n * 4 + 4, 0xEE);
    // Steps of 7 make the four bytes of a pixel differ from one another, so a mixed-up channel
    // cannot pass unnoticed.
    for (size_t i = 0; i < src.size(); i++) src[i] = static_cast<uint8_t>(i * 7 + n);
    ConvertBGRX(src.data(), dst.data(), n);
    for (size_t i = 0; i < n; i++) {
      ASSERT_EQ(dst[i * 4 + 0], src[i * 4 + 2]) << n << " " << i;
      ASSERT_EQ(dst[i * 4 + 1], src[i * 4 + 1]);
      ASSERT_EQ(dst[i * 4 + 2], src[i * 4 + 0]);
      ASSERT_EQ(dst[i * 4 + 3], 255);
    }
    // For n = 0 this is the first byte of dst, which must stay untouched.
    EXPECT_EQ(dst[n * 4], 0xEE) << "wrote past the end at " << n;
  }
}

}  // namespace
}  // namespace tavmir::desktop

