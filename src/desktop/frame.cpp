/*
 * Creates, copies and shrinks pictures, with both Downscale overloads sharing one sampling routine
 * and differing only in whether a factor of 1 or less moves or copies the frame.
 */
#include "desktop/frame.h"

#include <algorithm>
#include <cstring>

namespace tavmir::desktop {

Frame NewFrame(int width, int height) {
  Frame f;
  f.Width = std::max(width, 0);
  f.Height = std::max(height, 0);
  f.Stride = f.Width * 4;
  // Widened to size_t before multiplying, so the byte count is not limited to the range of int.
  f.Pix.assign(static_cast<size_t>(f.Stride) * static_cast<size_t>(f.Height), 0);
  return f;
}

Frame Clone(const Frame& frame) {
  Frame f;
  f.Width = frame.Width;
  f.Height = frame.Height;
  f.Stride = frame.Stride;
  f.Pix = frame.Pix;
  return f;
}

namespace {

Frame downscaleCopy(const Frame& src, int factor) {
  // A frame without pixels has no top-left pixel to sample.
  if (src.Width <= 0 || src.Height <= 0) return NewFrame(0, 0);
  Frame out;
  // Dividing rounds down, so leftover columns and rows are dropped: 10x7 by 2 gives 5x3. A factor
  // larger than the side would give 0, hence the minimum of 1.
  out.Width = std::max(1, src.Width / factor);
  out.Height = std::max(1, src.Height / factor);
  out.Stride = out.Width * 4;
  // The new bytes are left uninitialised; the loops below write every pixel.
  out.Pix.resize(static_cast<size_t>(out.Stride) * static_cast<size_t>(out.Height));
  for (int i = 0; i < out.Height; ++i) {
    const uint8_t* s = src.Row(i * factor);
    uint8_t* d = out.Row(i);
    for (int j = 0; j < out.Width; ++j) {
      std::memcpy(d + static_cast<size_t>(j) * 4, s + static_cast<size_t>(j) * static_cast<size_t>(factor) * 4, 4);
    }
  }
  return out;
}

}  // namespace

Frame Downscale(Frame&& frame, int factor) {
  if (factor <= 1) return std::move(frame);
  return downscaleCopy(frame, factor);
}

Frame Downscale(const Frame& frame, int factor) {
  if (factor <= 1) return Clone(frame);
  return downscaleCopy(frame, factor);
}

}  // namespace tavmir::desktop
