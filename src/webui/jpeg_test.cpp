#include "webui/jpeg.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cstdint>
#include <vector>

namespace tavmir::webui {
namespace {

// pattern is a frame with edges, gradients and noise in every band, so
// that a wrong join or a shifted band shows in the decoded pixels.
desktop::Frame pattern(int w, int h, int stridePad = 0) {
  desktop::Frame f;
  f.Width = w;
  f.Height = h;
  f.Stride = w * 4 + stridePad;
  f.Pix.assign(static_cast<size_t>(f.Stride) * h, 0);
  uint32_t seed = 12345;
  for (int y = 0; y < h; y++) {
    for (int x = 0; x < w; x++) {
      seed = seed * 1103515245u + 12345u;
      uint8_t* p = &f.Pix[static_cast<size_t>(y) * f.Stride + static_cast<size_t>(x) * 4];
      p[0] = static_cast<uint8_t>((x * 255) / w);
      p[1] = static_cast<uint8_t>(((y / 7) % 2) ? 230 : (y * 255) / h);
      p[2] = static_cast<uint8_t>(((x / 9 + y / 5) % 3 == 0) ? (seed >> 24) : 40);
      p[3] = 255;
    }
  }
  return f;
}

// decode turns a JPEG into RGB pixels; empty when it does not decode.
std::vector<uint8_t> decode(const uint8_t* data, size_t n, int& w, int& h) {
  tjhandle d = tjInitDecompress();
  int sub = 0, cs = 0;
  std::vector<uint8_t> out;
  if (tjDecompressHeader3(d, data, n, &w, &h, &sub, &cs) == 0) {
    out.resize(static_cast<size_t>(w) * h * 3);
    if (tjDecompress2(d, data, n, out.data(), w, 0, h, TJPF_RGB, 0) != 0) out.clear();
  }
  tjDestroy(d);
  return out;
}

// singlePass is the whole frame through one TurboJPEG call.
std::vector<uint8_t> singlePass(const desktop::Frame& f, int quality) {
  tjhandle c = tjInitCompress();
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  EXPECT_EQ(tjCompress2(c, f.Pix.data(), f.Width, f.Stride, f.Height, TJPF_RGBA, &buf, &size, TJSAMP_420, quality, 0),
            0);
  std::vector<uint8_t> out(buf, buf + size);
  tjFree(buf);
  tjDestroy(c);
  return out;
}

// A frame in two bands decodes to exactly the pixels of a single pass, for
// heights that split evenly, unevenly and off the block grid, and for
// widths off the block grid and padded rows; small frames stay one pass.
TEST(JpegEncoder, TwoBandsDecodeLikeOnePass) {
  struct Case {
    int w, h, pad;
  } cases[] = {{1920, 1080, 0}, {1366, 768, 0}, {1280, 1024, 8}, {1000, 701, 0}, {800, 600, 0}, {320, 240, 0}};
  JpegEncoder enc;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    const auto f = pattern(c.w, c.h, c.pad);
    for (int round = 0; round < 2; round++) {  // the buffers are reused
      auto got = enc.Encode(f, 70);
      ASSERT_TRUE(got) << got.error().message();
      ASSERT_GE(got->size(), 4u);
      EXPECT_EQ((*got)[0], 0xFF);
      EXPECT_EQ((*got)[1], 0xD8);
      EXPECT_EQ((*got)[got->size() - 2], 0xFF);
      EXPECT_EQ((*got)[got->size() - 1], 0xD9);
      int w = 0, h = 0, rw = 0, rh = 0;
      const auto pixels = decode(got->data(), got->size(), w, h);
      const auto ref = singlePass(f, 70);
      const auto refPixels = decode(ref.data(), ref.size(), rw, rh);
      ASSERT_FALSE(pixels.empty());
      EXPECT_EQ(w, c.w);
      EXPECT_EQ(h, c.h);
      EXPECT_TRUE(pixels == refPixels);
    }
  }
}

TEST(JpegEncoder, BadFramesAndQualityClamp) {
  JpegEncoder enc;
  desktop::Frame empty;
  EXPECT_EQ(enc.Encode(empty, 70).error().message(), "webui: bad frame");
  auto f = pattern(64, 64);
  f.Pix.resize(100);
  EXPECT_EQ(enc.Encode(f, 70).error().message(), "webui: bad frame");
  const auto ok = pattern(1024, 768);
  auto low = enc.Encode(ok, -5), high = enc.Encode(ok, 500);
  ASSERT_TRUE(low);
  ASSERT_TRUE(high);
  EXPECT_LT(low->size(), high->size());
}

}  // namespace
}  // namespace tavmir::webui
