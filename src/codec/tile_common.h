// Private: what the tile codecs share: comparing tiles and bands of two
// frames, and inflating a raw DEFLATE payload into a reused buffer.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>

#include "base/bytes.h"
#include "base/error.h"
#include "desktop/frame.h"

struct libdeflate_decompressor;

namespace tavmir::codec {

// rowsEqual compares the rectangle (x, y, w, h) of two frames of one size.
inline bool rowsEqual(const desktop::Frame& a, const desktop::Frame& b, int x, int y, int w, int h) {
  const size_t off = static_cast<size_t>(x) * 4;
  const size_t len = static_cast<size_t>(w) * 4;
  for (int r = 0; r < h; ++r) {
    if (std::memcmp(a.Row(y + r) + off, b.Row(y + r) + off, len) != 0) return false;
  }
  return true;
}

// bandEqual compares a whole band of rows; one memcmp when both frames are
// packed, so an unchanged band costs a single pass.
inline bool bandEqual(const desktop::Frame& a, const desktop::Frame& b, int y, int h) {
  const size_t rowBytes = static_cast<size_t>(a.Width) * 4;
  if (a.Stride == b.Stride && static_cast<size_t>(a.Stride) == rowBytes) {
    return std::memcmp(a.Row(y), b.Row(y), rowBytes * static_cast<size_t>(h)) == 0;
  }
  return rowsEqual(a, b, 0, y, a.Width, h);
}

// checkFrame tells whether a tile packet can carry frame: "codec: frame
// dimensions out of range (WxH)", "codec: invalid frame" (Stride or Pix too
// small).
[[nodiscard]] Status checkFrame(const desktop::Frame& frame);

// PacketHead is what a tile packet's 6-byte header says.
struct PacketHead {
  int width = 0, height = 0, tile = 0;
};
// readHead checks a tile packet's header: "codec: short packet", "codec:
// invalid tile size", "codec: frame dimensions out of range (WxH)".
[[nodiscard]] Result<PacketHead> readHead(ByteView packet);

// inflateRaw inflates in into buf (bufSize bytes, kept between calls),
// starting from a buffer of at least expected bytes and doubling up to
// 256 MiB; the inflated length. Errors: "codec: decompressor unavailable",
// "codec: out of memory", "codec: corrupt deflate stream", "codec:
// decompressed payload too large".
[[nodiscard]] Result<size_t> inflateRaw(libdeflate_decompressor* d, ByteView in, size_t expected,
                                        std::unique_ptr<uint8_t[]>& buf, size_t& bufSize);
// trimInflateBuffer releases a buffer a hostile packet made large.
void trimInflateBuffer(std::unique_ptr<uint8_t[]>& buf, size_t& bufSize);

}  // namespace tavmir::codec
