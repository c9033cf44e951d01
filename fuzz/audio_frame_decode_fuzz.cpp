// Feeds arbitrary AppAudioFrame payloads to the viewer's decoder, and the
// same bytes as samples through the encoder and back.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "audio/adpcm.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tavmir::ByteView in(data, size);
  auto pcm = tavmir::audio::DecodeFrame(in);
  // Never more samples than the block's codes, never more than a non-zero
  // count asks for.
  size_t capacity = size >= 6 ? (size - 6) * 2 : 0;
  if (pcm.size() > capacity) __builtin_trap();
  if (size >= 2) {
    size_t count = size_t{data[0]} << 8 | data[1];
    if (count > 0 && pcm.size() > count) __builtin_trap();
  }

  std::vector<int16_t> samples(size / 2);
  if (!samples.empty()) std::memcpy(samples.data(), data, samples.size() * 2);
  auto block = tavmir::audio::Encode(samples);
  if (block.size() != tavmir::audio::BlockSize(samples.size())) __builtin_trap();
  auto back = tavmir::audio::Decode(block, static_cast<int>(samples.size()));
  if (back.size() != samples.size()) __builtin_trap();
  return 0;
}
