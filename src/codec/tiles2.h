// The "tiles2" codec: lossless like "tiles", and cheaper for screens: a
// changed tile travels as 3 bytes per pixel (screen pixels are opaque), a
// tile of one colour as that colour, and a scrolled area as a move of the
// previous picture. Offered before "tiles"; a peer that knows only "tiles"
// gets "tiles".
//
// Packet: the 6-byte header of "tiles" (width, height, tile size, flags;
// 1 = key frame), then one raw DEFLATE stream (RFC 1951, at the level the
// encoder's LevelControl picks; any level decodes) of:
//
//   payload:  count (2) | count records back to back
//   record:   kind (1) | fields (big-endian)
//     1 pixels  x (2) | y (2) | h rows of w*3 bytes (R, G, B)
//               w = min(tile, width - x), h = min(tile, height - y)
//     2 solid   x (2) | y (2) | R G B: the tile w x h of one colour
//     3 move    sx (2) | sy (2) | w (2) | h (2) | dx (2) | dy (2): the
//               rectangle w x h at (sx, sy) of the picture as it is when
//               the record is reached is copied to (dx, dy); source and
//               destination may overlap
//     4 rows    x (2) | y (2) | h (2) | h rows of w*3 bytes (R, G, B),
//               w = min(tile, width - x): some rows of a tile (the rows a
//               scroll uncovered, a line of text)
//
// Records apply in order; the decoded picture's alpha is 255. The encoder
// sends its moves first, in columns that do not overlap, each only after
// checking byte for byte that the moved pixels equal the new frame there: a
// wrong move cannot be sent, a missed one only costs bytes. Moves are found
// from row hashes over the changed region, tile column by tile column
// (vertical moves: scrolling, also of a document between still side bars).
//
// Decode errors are those of "tiles" ("codec: short packet", "codec: invalid
// tile size", "codec: frame dimensions out of range (WxH)", "codec: corrupt
// deflate stream", "codec: decompressed payload too large", "codec: short
// payload", "codec: truncated tile header", "codec: tile out of bounds" (a
// tile, or a move whose source or destination leaves the picture or is
// empty), "codec: truncated tile data") and "codec: unknown record kind".
// Records before a failing one stay applied; the decoder stays usable.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "codec/codec.h"
#include "codec/level_control.h"
#include "desktop/frame.h"

struct libdeflate_compressor;
struct libdeflate_decompressor;

namespace tavmir::codec {

inline constexpr std::string_view kTiles2 = "tiles2";

// tiles2Encoder: owned by one stream worker, used by one thread at a time.
class tiles2Encoder final : public RefreshEncoder, public PacedEncoder {
 public:
  explicit tiles2Encoder(int tile = 64);
  ~tiles2Encoder() override;
  tiles2Encoder(const tiles2Encoder&) = delete;
  tiles2Encoder& operator=(const tiles2Encoder&) = delete;

  [[nodiscard]] Result<Bytes> Encode(const desktop::Frame& frame) override;
  void Reset() override;
  void SetRefresh(int frames) override;  // negative means 0 (off)
  void SetFramePeriod(std::chrono::nanoseconds period) override { level_.SetPeriod(period); }
  int Level() const override { return level_.Level(); }
  std::chrono::nanoseconds EncodeTime() const override { return level_.Average(); }

  // Moves counts the packets that carried moves (for tests and figures).
  uint64_t Moves() const { return moves_; }

  // A move found in a frame: the rows [y, y + h) of the columns [x, x + w)
  // came from dy rows below (dy > 0) or above.
  struct Move {
    int x = 0, y = 0, w = 0, h = 0, dy = 0;
  };
  // FindMove looks for the largest vertical move that turns ref into frame
  // within the rows [y0, y1) and columns [x0, x1); every row it covers is
  // checked byte for byte. Empty h: none worth sending.
  static Move FindMove(const desktop::Frame& ref, const desktop::Frame& frame, int x0, int x1, int y0, int y1);
  // ExtendsTo reports whether the pixel column x of every row m covers is,
  // in frame, the one dy rows away in ref.
  static bool ExtendsTo(const desktop::Frame& ref, const desktop::Frame& frame, const Move& m, int x);

 private:
  [[nodiscard]] Result<Bytes> encode(const desktop::Frame& frame);

  int tile_;
  desktop::Frame prev_;  // the picture the decoder holds (RGB as sent)
  bool hasPrev_ = false;
  bool key_ = true;
  int refresh_ = 0;
  uint64_t frameNo_ = 0;
  uint64_t moves_ = 0;
  LevelControl level_;
  std::vector<libdeflate_compressor*> compressors_;  // by level, made on first use
  Bytes payload_;
  Bytes packet_;
};

// tiles2Decoder: owned by one viewer stream, used by one thread at a time.
class tiles2Decoder final : public Decoder {
 public:
  tiles2Decoder();
  ~tiles2Decoder() override;
  tiles2Decoder(const tiles2Decoder&) = delete;
  tiles2Decoder& operator=(const tiles2Decoder&) = delete;

  [[nodiscard]] Result<const desktop::Frame*> Decode(ByteView packet) override;

 private:
  libdeflate_decompressor* decompressor_ = nullptr;
  desktop::Frame canvas_;
  bool hasCanvas_ = false;
  std::unique_ptr<uint8_t[]> buf_;
  size_t bufSize_ = 0;
};

}  // namespace tavmir::codec
