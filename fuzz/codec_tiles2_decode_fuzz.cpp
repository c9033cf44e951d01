// Feeds arbitrary packets to the tiles2 decoder. Whatever picture a packet
// leaves is then encoded with the tiles2 encoder and decoded by a fresh
// decoder, which must show it byte for byte (the decoder's pictures are
// opaque, so nothing is lost): hostile input is refused cleanly, and what
// the decoder accepts the codec carries exactly.
#include <cstddef>
#include <cstdint>

#include "codec/tiles2.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A frame declared huge would spend each run filling a canvas; more than
  // 1 MiB of pixels is skipped (the dimension checks are still reached
  // through 0 and out-of-range values).
  if (size >= 4) {
    const int w = data[0] << 8 | data[1];
    const int h = data[2] << 8 | data[3];
    if (w >= 1 && h >= 1 && w <= 16384 && h <= 16384 && w * h > 1024 * 1024) return 0;
  }
  tavmir::codec::tiles2Decoder dec;
  auto picture = dec.Decode(tavmir::ByteView(data, size));
  if (!picture) return 0;
  tavmir::codec::tiles2Encoder enc;
  auto packet = enc.Encode(**picture);
  if (!packet) __builtin_trap();
  tavmir::codec::tiles2Decoder again;
  auto copy = again.Decode(*packet);
  if (!copy || (*copy)->Pix != (*picture)->Pix) __builtin_trap();
  return 0;
}
