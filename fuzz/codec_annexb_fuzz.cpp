// Feeds arbitrary bytes to the Annex-B pieces a viewer and the host run on
// encoder output: the key-unit test (both ways of reading types) and the
// grouping into access units, read in pieces of a size the input picks. The
// access units must give back the input byte for byte.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "codec/ffmpeg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavmir;
  if (size == 0) return 0;
  const bool hevc = (data[0] & 1) != 0;
  const size_t piece = 1 + (data[0] >> 1);
  ByteView in(data + 1, size - 1);
  (void)codec::IsKeyframeAU(in, "h264");
  (void)codec::IsKeyframeAU(in, "hevc");

  size_t off = 0;
  Bytes joined;
  codec::splitAccessUnits(
      [&](uint8_t* buf, size_t n) -> Result<size_t> {
        if (off == in.size()) return MakeError(std::string(kEOF));
        size_t k = std::min({n, piece, in.size() - off});
        std::copy_n(in.begin() + static_cast<std::ptrdiff_t>(off), k, buf);
        off += k;
        return k;
      },
      hevc,
      [&](Bytes au) {
        if (au.empty()) __builtin_trap();
        joined.insert(joined.end(), au.begin(), au.end());
      });
  if (!std::equal(joined.begin(), joined.end(), in.begin(), in.end())) __builtin_trap();
  return 0;
}
