// The "tiles" codec: lossless, 64 x 64 tiles, only changed tiles sent,
// raw DEFLATE over the whole payload: level 6 while the encoding keeps up
// with the stream's frame period, lower when it does not (LevelControl;
// any decoder reads any level).
//
// Packet (big-endian):
//
//   offset  size  field
//   0       2     frame width in pixels, 1..16384
//   2       2     frame height in pixels, 1..16384
//   4       1     tile size in pixels (64 from tileEncoder; 1..255 decoded)
//   5       1     flags: 1 = key frame (every tile present), 0 = delta
//   6       rest  raw DEFLATE stream (RFC 1951, no zlib/gzip wrapper) of:
//
//   payload:      count (2) | count tile records back to back
//   tile record:  x (2) | y (2) | h rows of w*4 bytes (R, G, B, A)
//                 w = min(tile, width - x), h = min(tile, height - y)
//
// Tiles are numbered n = 0, 1, ... row by row from the top-left. The encoder
// emits a tile when the frame is a key frame, when the tile differs from what
// was last sent for it, or when the rolling refresh forces it (refresh R:
// delta frame number f forces the tiles with n mod R == f mod R). The inflated
// payload is bounded to 268,435,456 bytes; bytes after the last record are
// ignored; the decoder does not look at the flags byte.
//
// Decode errors, checked in this order:
//   "codec: short packet"                          fewer than 6 bytes
//   "codec: invalid tile size"                     tile size byte 0
//   "codec: frame dimensions out of range (WxH)"   width/height 0 or > 16384
//   "codec: corrupt deflate stream"                the stream does not inflate
//   "codec: decompressed payload too large"        more than 256 MiB inflated
//   "codec: short payload"                         fewer than 2 bytes inflated
//   "codec: truncated tile header"                 fewer than 4 bytes left
//   "codec: tile out of bounds"                    x >= width or y >= height
//   "codec: truncated tile data"                   fewer than w*h*4 bytes left
// Tiles applied before a failing record stay on the canvas; the decoder stays
// usable.
//
// Encode errors: "codec: frame dimensions out of range (WxH)" (the packet
// cannot describe the frame), "codec: invalid frame" (Stride or Pix too small),
// "codec: too many tiles" (more than 65,535 records in one packet),
// "codec: compressor unavailable", "codec: compression failed". A failed
// call leaves the state as it was, except that a compression failure (which
// a buffer of the compressor's bound rules out) makes the next frame a key
// frame.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "codec/codec.h"
#include "codec/level_control.h"
#include "desktop/frame.h"

struct libdeflate_compressor;
struct libdeflate_decompressor;

namespace tavmir::codec {

inline constexpr int kTileSize = 64;
inline constexpr int kMaxDimension = 16384;
inline constexpr size_t kMaxPayload = 268435456;  // 256 MiB

// tileEncoder: owned by one stream worker, used by one thread at a time.
// Keeps, as its reference, the pixels last sent for every tile: unchanged
// tiles are compared but never copied or compressed.
class tileEncoder final : public RegionEncoder, public RefreshEncoder, public PacedEncoder {
 public:
  explicit tileEncoder(int tile = kTileSize);
  ~tileEncoder() override;
  tileEncoder(const tileEncoder&) = delete;
  tileEncoder& operator=(const tileEncoder&) = delete;

  [[nodiscard]] Result<Bytes> Encode(const desktop::Frame& frame) override;
  [[nodiscard]] Result<Bytes> EncodeRegions(const desktop::Frame& frame,
                                            std::span<const desktop::Rect> dirty) override;
  void SetRefresh(int frames) override;  // negative means 0 (off)
  void Reset() override;
  void SetFramePeriod(std::chrono::nanoseconds period) override { level_.SetPeriod(period); }
  int Level() const override { return level_.Level(); }
  std::chrono::nanoseconds EncodeTime() const override { return level_.Average(); }

  // Frames encoded so far, key frames included.
  uint64_t FrameNo() const { return frameNo_; }

 private:
  // timedEncode times encode for the level control.
  [[nodiscard]] Result<Bytes> timedEncode(const desktop::Frame& frame, std::span<const desktop::Rect> dirty,
                                          bool regions);
  [[nodiscard]] Result<Bytes> encode(const desktop::Frame& frame, bool regions,
                                     std::span<const desktop::Rect> dirty);
  // compress deflates payload_[0, len) into a new packet after room for the
  // packet header; empty on failure. Large payloads are compressed in parts
  // on two threads and joined into one stream.
  Bytes compress(size_t len);
  // compressParts is compress's two-thread path; empty on failure.
  Bytes compressParts(size_t len);
  // compressorFor is this level's compressor (made on first use); second:
  // the helper thread's. Null when none can be made.
  libdeflate_compressor* compressorFor(int level, bool second);

  int tile_;
  desktop::Frame prev_;  // pixels last sent per tile; valid when hasPrev_
  bool hasPrev_ = false;
  bool key_ = true;
  int refresh_ = 0;
  uint64_t frameNo_ = 0;
  LevelControl level_;
  // Compressors by level (1..6), reused across frames; [1]: the helper
  // thread's, for large payloads.
  std::array<std::array<libdeflate_compressor*, LevelControl::kHighest + 1>, 2> compressors_{};
  desktop::Pixels payload_;                      // reused payload buffer
  desktop::Pixels packet_;                       // reused compression output
  std::vector<desktop::Pixels> parts_;           // compressed parts of large payloads
};

// tileDecoder: owned by one viewer stream, used by one thread at a time.
// Returns its canvas, updated in place; a packet of another size replaces the
// canvas with a zero-filled one.
class tileDecoder final : public Decoder {
 public:
  tileDecoder();
  ~tileDecoder() override;
  tileDecoder(const tileDecoder&) = delete;
  tileDecoder& operator=(const tileDecoder&) = delete;

  [[nodiscard]] Result<const desktop::Frame*> Decode(ByteView packet) override;

 private:
  // inflate fills buf_ with the payload and returns its length.
  [[nodiscard]] Result<size_t> inflate(ByteView in, int width, int height, int tile);

  // A checked tile record: its pixels in the inflated payload and its place.
  struct TileRef {
    const uint8_t* src;
    int x, y, w, h;
  };
  // blit copies tiles_ onto the canvas in order.
  void blit();

  libdeflate_decompressor* decompressor_ = nullptr;  // reused across packets
  std::vector<TileRef> tiles_;                       // records of the current packet
  desktop::Frame canvas_;
  bool hasCanvas_ = false;
  std::unique_ptr<uint8_t[]> buf_;  // inflate output, kept between packets
  size_t bufSize_ = 0;
};

}  // namespace tavmir::codec
