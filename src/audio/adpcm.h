// 4-bit IMA ADPCM of mono 16-bit samples, and the AppAudioFrame payload that
// carries one block.
//
// Block (the output of Encode, the input of Decode; big-endian):
//
//   offset  size       field
//   0       2          predictor, signed 16-bit (Encode writes 0)
//   2       1          step index, read as a signed 8-bit value and clamped
//                      to 0..88 (Encode writes 0)
//   3       1          reserved, 0
//   4       ceil(n/2)  n 4-bit codes, two per byte: the first sample of each
//                      pair in the low nibble, the second in the high nibble;
//                      with an odd n the last high nibble is 0
//
// Every block starts afresh from its header, so blocks decode independently
// (a lost block costs only its own samples). The step-size table is the
// standard IMA one (89 entries, 7 to 32767), the index adjustments -1, -1,
// -1, -1, 2, 4, 6, 8 for the codes 0-7 and again for 8-15.
//
// AppAudioFrame payload:
//
//   offset  size  field
//   0       2     sample count n, unsigned 16-bit
//   2       rest  one block of n samples
//
// A block therefore carries at most MaxFrameSamples samples; the sender cuts
// longer runs into several frames.
//
// Pure functions without shared state: any thread. There are no errors: a
// block too short for its header decodes to no samples, and a count larger
// than the block holds decodes the whole block.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/bytes.h"

namespace tavmir::audio {

inline constexpr size_t BlockHeaderSize = 4;
// The largest sample count the payload's 16-bit field can name.
inline constexpr size_t MaxFrameSamples = 65535;

// BlockSize is the length of the block Encode makes from n samples.
constexpr size_t BlockSize(size_t n) { return BlockHeaderSize + (n + 1) / 2; }

// Encode codes samples into one block.
Bytes Encode(std::span<const int16_t> samples);

// Decode decodes count samples of block; count <= 0, or count at least the
// block's capacity ((length - 4) * 2 codes), decodes the whole capacity.
std::vector<int16_t> Decode(ByteView block, int count);

// EncodeFrame builds the AppAudioFrame payload of at most MaxFrameSamples
// samples (more are cut off: callers split long runs first).
Bytes EncodeFrame(std::span<const int16_t> samples);

// DecodeFrame reads an AppAudioFrame payload: no samples when it is shorter
// than the count field.
std::vector<int16_t> DecodeFrame(ByteView payload);

}  // namespace tavmir::audio
