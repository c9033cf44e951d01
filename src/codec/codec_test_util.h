// Test support for the tile codecs: frames to encode, raw DEFLATE both
// ways, packet headers and the shared test frames.
#pragma once

#include <libdeflate.h>
#include <png.h>

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "base/bytes.h"
#include "base/shared_data.h"
#include "desktop/frame.h"

namespace tavmir::codec::testing {

using desktop::Frame;
using desktop::Rect;

// The same seed gives the same picture on every platform, since the standard fixes the output of
// mt19937. The fourth byte of a pixel is random as well.
inline Frame noise(int w, int h, uint32_t seed) {
  Frame f = desktop::NewFrame(w, h);
  std::mt19937 rng(seed);
  for (auto& b : f.Pix) b = static_cast<uint8_t>(rng());
  return f;
}

// paint fills a rectangle of f with one colour.
inline void paint(Frame& f, Rect r, uint8_t v) {
  // Sets all four bytes of a pixel to v. Nothing is clipped, so r must lie inside the frame.
  for (int y = r.Y; y < r.Y + r.H; ++y) std::memset(f.Row(y) + r.X * 4, v, static_cast<size_t>(r.W) * 4);
}

inline Bytes deflateRaw(ByteView payload) {
  auto* c = libdeflate_alloc_compressor(6);
  // Sized for the worst case, so the compressor cannot run out of room and return 0.
  Bytes out(libdeflate_deflate_compress_bound(c, payload.size()));
  out.resize(libdeflate_deflate_compress(c, payload.data(), payload.size(), out.data(), out.size()));
  libdeflate_free_compressor(c);
  return out;
}

// max must be at least the inflated size. If decompression fails, the expectation records it but
// the function carries on.
inline Bytes inflateRaw(ByteView in, size_t max) {
  auto* d = libdeflate_alloc_decompressor();
  Bytes out(max);
  size_t n = 0;
  EXPECT_EQ(libdeflate_deflate_decompress(d, in.data(), in.size(), out.data(), out.size(), &n),
            LIBDEFLATE_SUCCESS);
  libdeflate_free_decompressor(d);
  out.resize(n);
  return out;
}

// Values wider than their field are cut by the casts: a tile of 256 would be written as 0.
inline Bytes header(int w, int h, int tile, int flags) {
  Bytes p;
  base::AppendU16(p, static_cast<uint16_t>(w));
  base::AppendU16(p, static_cast<uint16_t>(h));
  p.push_back(static_cast<uint8_t>(tile));
  p.push_back(static_cast<uint8_t>(flags));
  return p;
}

// Takes a by value, so the caller's packet stays unchanged and can be reused with another tail.
inline Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Returns an empty Frame when the file cannot be opened or decoded, so a caller has to check the
// size.
inline Frame loadPNG(const std::string& path) {
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&img, path.c_str())) return Frame{};
  img.format = PNG_FORMAT_RGBA;  // RGB files read with A = 255
  Frame f = desktop::NewFrame(static_cast<int>(img.width), static_cast<int>(img.height));
  if (!png_image_finish_read(&img, nullptr, f.Pix.data(), f.Stride, nullptr)) return Frame{};
  return f;
}

inline std::string framesDir() { return base::SharedPath("testdata/frames/"); }

// Compares the sizes before the pixels. A failed ASSERT leaves only this helper; the calling test
// goes on.
inline void expectSame(const Frame& got, const Frame& want) {
  ASSERT_EQ(got.Width, want.Width);
  ASSERT_EQ(got.Height, want.Height);
  ASSERT_EQ(got.Stride, want.Stride);
  // ASSERT_TRUE on == keeps a mismatch from printing the pixel buffers.
  ASSERT_TRUE(got.Pix == want.Pix);
}

}  // namespace tavmir::codec::testing
