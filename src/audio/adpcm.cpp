/*
 * Packs 16-bit samples into 4-bit IMA ADPCM codes and unpacks them again. Encode and Decode both
 * run their codes through state::step, so the two sides hold the same predictor and step index
 * after each code. EncodeFrame and DecodeFrame put a 16-bit sample count ahead of such a block.
 * Nothing is kept between calls, so each block decodes on its own.
 */
#include "audio/adpcm.h"

#include <algorithm>
#include <array>

namespace tavmir::audio {

namespace {

constexpr std::array<int, 89> kStepTable = {
    7,     8,     9,     10,    11,    12,    13,    14,    16,    17,    19,    21,    23,    25,    28,
    31,    34,    37,    41,    45,    50,    55,    60,    66,    73,    80,    88,    97,    107,   118,
    130,   143,   157,   173,   190,   209,   230,   253,   279,   307,   337,   371,   408,   449,   494,
    544,   598,   658,   724,   796,   876,   963,   1060,  1166,  1282,  1411,  1552,  1707,  1878,  2066,
    2272,  2499,  2749,  3024,  3327,  3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845,  8630,
    9493,  10442, 11487, 12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};

constexpr std::array<int, 16> kIndexTable = {-1, -1, -1, -1, 2, 4, 6, 8, -1, -1, -1, -1, 2, 4, 6, 8};

static_assert(kStepTable[0] == 7 && kStepTable[88] == 32767, "the IMA step table has 89 entries");

constexpr int kMaxIndex = static_cast<int>(kStepTable.size()) - 1;

int clampSample(int v) { return std::clamp(v, -32768, 32767); }
int clampIndex(int v) { return std::clamp(v, 0, kMaxIndex); }

// state is the coder's running predictor and step index; step applies one
// code to it exactly as the decoder does.
struct state {
  int predictor = 0;
  int index = 0;

  void step(int code) {
    int s = kStepTable[static_cast<size_t>(index)];
    int delta = s >> 3;
    if (code & 4) delta += s;
    if (code & 2) delta += s >> 1;
    if (code & 1) delta += s >> 2;
    predictor = clampSample((code & 8) ? predictor - delta : predictor + delta);
    index = clampIndex(index + kIndexTable[static_cast<size_t>(code)]);
  }
};

}  // namespace

Bytes Encode(std::span<const int16_t> samples) {
  // The zeroed header already holds the loop's starting state, predictor 0 and index 0; zeroed
  // code bytes let two codes be ORed into each.
  Bytes out(BlockSize(samples.size()), 0);
  state st;
  for (size_t i = 0; i < samples.size(); i++) {
    int s = kStepTable[static_cast<size_t>(st.index)];
    int diff = samples[i] - st.predictor;
    int code = 0;
    if (diff < 0) {
      code = 8;
      diff = -diff;
    }
    // From the starting state s is 7: a sample of 10 gives bits 4 and 2, code 6, and step then
    // moves the predictor by 0 + 7 + 3 to 10 and the index to 6.
    if (diff >= s) {
      code |= 4;
      diff -= s;
    }
    if (diff >= s >> 1) {
      code |= 2;
      diff -= s >> 1;
    }
    if (diff >= s >> 2) code |= 1;
    // Following the decoded value, not the sample, keeps rounding errors from adding up.
    st.step(code);
    uint8_t& b = out[BlockHeaderSize + i / 2];
    b |= static_cast<uint8_t>((i % 2 == 0) ? code : code << 4);
  }
  return out;
}

std::vector<int16_t> Decode(ByteView block, int count) {
  if (block.size() < BlockHeaderSize) return {};
  state st;
  st.predictor = static_cast<int16_t>(base::GetU16(block.data()));
  // The clamp keeps the table lookup in bounds for any header byte: 200 reads as -56 and becomes
  // 0.
  st.index = clampIndex(static_cast<int8_t>(block[2]));
  size_t capacity = (block.size() - BlockHeaderSize) * 2;
  size_t n = capacity;
  // A count of zero or less, or above capacity, decodes every code; a count of 3 drops the padding
  // code in the second byte.
  if (count > 0 && static_cast<size_t>(count) < capacity) n = static_cast<size_t>(count);
  std::vector<int16_t> out(n);
  for (size_t j = 0; j < n; j++) {
    uint8_t b = block[BlockHeaderSize + j / 2];
    st.step((j % 2 == 0) ? (b & 0x0f) : (b >> 4));
    out[j] = static_cast<int16_t>(st.predictor);
  }
  return out;
}

Bytes EncodeFrame(std::span<const int16_t> samples) {
  // Cut before the count is written, so count and block agree.
  samples = samples.first(std::min(samples.size(), MaxFrameSamples));
  Bytes out;
  out.reserve(2 + BlockSize(samples.size()));
  base::AppendU16(out, static_cast<uint16_t>(samples.size()));
  base::Append(out, Encode(samples));
  return out;
}

std::vector<int16_t> DecodeFrame(ByteView payload) {
  if (payload.size() < 2) return {};
  return Decode(payload.subspan(2), base::GetU16(payload.data()));
}

}  // namespace tavmir::audio
