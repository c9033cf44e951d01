/*
 * Turns a device's interleaved frames into mono samples: downmixMono decodes each channel to a
 * double, averages the frame and passes the mean to clampToInt16, so clipping happens only after
 * mixing.
 */
#include "audio/downmix.h"

#include <bit>
#include <cmath>

namespace tavmir::audio {

int16_t clampToInt16(double v) {
  double x = std::round(v * 32767);
  // Tested before the cast: NaN fails both range comparisons below, and converting it to int16_t
  // is undefined.
  if (std::isnan(x)) return 0;
  if (x > 32767) return 32767;
  if (x < -32768) return -32768;
  return static_cast<int16_t>(x);
}

std::vector<int16_t> downmixMono(ByteView bytes, int channels, int bits, bool isFloat) {
  int width = bits / 8;
  if (channels <= 0 || width <= 0) return {};
  size_t frameBytes = static_cast<size_t>(width) * static_cast<size_t>(channels);
  size_t frames = bytes.size() / frameBytes;
  std::vector<int16_t> out(frames);
  const uint8_t* p = bytes.data();
  for (size_t i = 0; i < frames; i++) {
    double sum = 0;
    // The pointer advances for unsupported widths too, keeping every later frame aligned.
    for (int c = 0; c < channels; c++, p += width) {
      if (bits == 32) {
        uint32_t u = uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
        if (isFloat) {
          sum += std::bit_cast<float>(u);
        } else {
          sum += static_cast<int32_t>(u) * 4.656612873077393e-10;
        }
      } else if (bits == 16) {
        sum += static_cast<int16_t>(static_cast<uint16_t>(p[0] | (p[1] << 8))) * 0.000030517578125;
      }
    }
    out[i] = clampToInt16(sum / channels);
  }
  return out;
}

}  // namespace tavmir::audio
