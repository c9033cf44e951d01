// Private: mixing a device's interleaved frames down to mono 16-bit samples,
// shared by the platform backends. Pure functions, any thread.
#pragma once

#include <cstdint>
#include <vector>

#include "base/bytes.h"

namespace tavmir::audio {

// clampToInt16 scales v (nominally -1..1) by 32767, rounds halves away from
// zero and clamps to the 16-bit range; NaN gives 0.
int16_t clampToInt16(double v);

// downmixMono averages the channels of each little-endian frame in bytes:
// 32-bit floats when isFloat and bits is 32, else signed 16-bit (scaled by
// 2^-15) or signed 32-bit (scaled by 2^-31) integers; any other width counts
// as 0. The result has one sample per whole frame; no samples when channels
// <= 0 or the frame size is 0.
std::vector<int16_t> downmixMono(ByteView bytes, int channels, int bits, bool isFloat);

}  // namespace tavmir::audio
