// Feeds arbitrary packets to the tile decoder, one decoder per input and a
// second packet to the same decoder so canvas reuse is covered too.
#include <cstddef>
#include <cstdint>

#include "codec/tile_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Packets whose declared frame is in range but huge would spend each run
  // zero-filling a canvas of up to 1 GiB (more than 4 MiB is skipped); the bound checks on dimensions are
  // still reached through 0 and out-of-range values.
  if (size >= 4) {
    const int w = data[0] << 8 | data[1];
    const int h = data[2] << 8 | data[3];
    if (w >= 1 && h >= 1 && w <= 16384 && h <= 16384 && w * h > 1024 * 1024) return 0;
  }
  tavmir::codec::tileDecoder dec;
  tavmir::ByteView in(data, size);
  auto first = dec.Decode(in);
  if (first) {
    const tavmir::desktop::Frame& f = **first;
    if (f.Pix.size() != static_cast<size_t>(f.Stride) * static_cast<size_t>(f.Height)) __builtin_trap();
  }
  (void)dec.Decode(in);
  return 0;
}
