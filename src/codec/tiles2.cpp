#include "codec/tiles2.h"

#include <libdeflate.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <unordered_map>

#include "base/format.h"
#include "codec/tile_common.h"
#include "codec/tile_codec.h"

namespace tavmir::codec {

using desktop::Frame;

namespace {

constexpr uint8_t kFlagKey = 1;
constexpr size_t kPacketHeader = 6;
constexpr size_t kMaxRecords = 65535;
constexpr uint8_t kPixels = 1, kSolid = 2, kMove = 3, kRows = 4;
constexpr size_t kPosBytes = 5;    // kind, x, y
constexpr size_t kMoveBytes = 13;  // kind and six 16-bit fields
constexpr size_t kRowsBytes = 7;   // kind, x, y, h
// A move is worth sending when it covers at least this many rows and
// columns; smaller ones save less than they cost to find.
constexpr int kMinMoveRows = 16;
constexpr int kMinMoveCols = 16;
// Reference rows whose hash this many rows share (a flat background) give
// no useful vote for a move.
constexpr size_t kMaxRowsPerHash = 8;
// A move needs at least this many agreeing sample rows.
constexpr int kMinVotes = 4;

inline void put16(uint8_t* p, int v) { base::PutU16(p, static_cast<uint16_t>(v)); }

// rowHash hashes columns [x0, x1) of a row, one 8-byte word in four (and
// the last one): enough to propose a move, every one of which is checked
// byte for byte.
uint64_t rowHash(const uint8_t* row, int x0, int x1) {
  const uint8_t* p = row + static_cast<size_t>(x0) * 4;
  const size_t len = static_cast<size_t>(x1 - x0) * 4;
  uint64_t h = 0x9E3779B97F4A7C15ull ^ len;
  size_t i = 0;
  for (; i + 8 <= len; i += 32) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    h = (h ^ w) * 0xFF51AFD7ED558CCDull;
    h ^= h >> 29;
  }
  if (len >= 8) {
    uint64_t w;
    std::memcpy(&w, p + len - 8, 8);
    h = (h ^ w) * 0xC4CEB9FE1A85EC53ull;
  }
  return h ^ (h >> 32);
}

// moveRect copies the rectangle w x h at (sx, sy) of f to (dx, dy); the two
// may overlap.
void moveRect(Frame& f, int sx, int sy, int w, int h, int dx, int dy) {
  const size_t len = static_cast<size_t>(w) * 4;
  if (dy > sy) {
    for (int r = h - 1; r >= 0; --r) std::memmove(f.Row(dy + r) + dx * 4, f.Row(sy + r) + sx * 4, len);
  } else {
    for (int r = 0; r < h; ++r) std::memmove(f.Row(dy + r) + dx * 4, f.Row(sy + r) + sx * 4, len);
  }
}

// solidColour reports whether the tile (x, y, w, h) of f is one colour (its
// RGB; alpha is not sent) and gives it.
bool solidColour(const Frame& f, int x, int y, int w, int h, uint8_t rgb[3]) {
  const uint8_t* first = f.Row(y) + static_cast<size_t>(x) * 4;
  for (int r = 0; r < h; ++r) {
    const uint8_t* p = f.Row(y + r) + static_cast<size_t>(x) * 4;
    for (int c = 0; c < w; ++c, p += 4) {
      if (p[0] != first[0] || p[1] != first[1] || p[2] != first[2]) return false;
    }
  }
  std::memcpy(rgb, first, 3);
  return true;
}

}  // namespace

// ---------------------------------------------------------------- encoder

tiles2Encoder::tiles2Encoder(int tile)
    : tile_(std::clamp(tile, 1, 255)), compressors_(LevelControl::kHighest + 1, nullptr) {}

tiles2Encoder::~tiles2Encoder() {
  for (auto* c : compressors_) {
    if (c != nullptr) libdeflate_free_compressor(c);
  }
}

void tiles2Encoder::Reset() {
  hasPrev_ = false;
  key_ = true;
}

void tiles2Encoder::SetRefresh(int frames) { refresh_ = std::max(frames, 0); }

Result<Bytes> tiles2Encoder::Encode(const Frame& frame) {
  const auto start = std::chrono::steady_clock::now();
  auto packet = encode(frame);
  if (packet) level_.Observe(std::chrono::steady_clock::now() - start);
  return packet;
}

tiles2Encoder::Move tiles2Encoder::FindMove(const Frame& ref, const Frame& frame, int x0, int x1, int y0, int y1) {
  Move none;
  const int H = frame.Height;
  if (x1 - x0 < kMinMoveCols || y1 - y0 < kMinMoveRows) return none;
  // Reference rows near the region (a move from farther away would not fit
  // in it), by hash.
  const int span = y1 - y0;
  const int r0 = std::max(0, y0 - span), r1 = std::min(H, y1 + span);
  std::unordered_map<uint64_t, std::vector<int>> refRows;
  refRows.reserve(static_cast<size_t>(r1 - r0));
  std::vector<uint64_t> refHash(static_cast<size_t>(H));
  for (int r = r0; r < r1; ++r) {
    refHash[static_cast<size_t>(r)] = rowHash(ref.Row(r), x0, x1);
    auto& rows = refRows[refHash[static_cast<size_t>(r)]];
    if (rows.size() <= kMaxRowsPerHash) rows.push_back(r);
  }
  std::vector<uint64_t> frameHash(static_cast<size_t>(H));
  std::map<int, int> votes;
  for (int y = y0; y < y1; ++y) {
    frameHash[static_cast<size_t>(y)] = rowHash(frame.Row(y), x0, x1);
    if ((y - y0) % 2 != 0) continue;
    auto it = refRows.find(frameHash[static_cast<size_t>(y)]);
    if (it == refRows.end() || it->second.size() > kMaxRowsPerHash) continue;
    for (int r : it->second) {
      if (r != y) votes[r - y]++;
    }
  }
  int dy = 0, best = 0;
  for (const auto& [d, n] : votes) {
    if (n > best) {
      best = n;
      dy = d;
    }
  }
  if (best < kMinVotes) return none;
  // The longest run of rows that are, byte for byte, the reference's rows
  // dy away.
  const size_t off = static_cast<size_t>(x0) * 4, len = static_cast<size_t>(x1 - x0) * 4;
  Move bestMove;
  int runStart = -1;
  for (int y = y0; y <= y1; ++y) {
    const int r = y + dy;
    const bool match = y < y1 && r >= r0 && r < r1 &&
                       frameHash[static_cast<size_t>(y)] == refHash[static_cast<size_t>(r)] &&
                       std::memcmp(frame.Row(y) + off, ref.Row(r) + off, len) == 0;
    if (match && runStart < 0) runStart = y;
    if (!match && runStart >= 0) {
      if (y - runStart > bestMove.h) bestMove = Move{x0, runStart, x1 - x0, y - runStart, dy};
      runStart = -1;
    }
  }
  if (bestMove.h < kMinMoveRows) return none;
  return bestMove;
}

bool tiles2Encoder::ExtendsTo(const Frame& ref, const Frame& frame, const Move& m, int x) {
  const size_t off = static_cast<size_t>(x) * 4;
  for (int y = m.y; y < m.y + m.h; ++y) {
    if (std::memcmp(frame.Row(y) + off, ref.Row(y + m.dy) + off, 4) != 0) return false;
  }
  return true;
}

Result<Bytes> tiles2Encoder::encode(const Frame& frame) {
  if (auto st = checkFrame(frame); !st) return tl::unexpected(st.error());
  const int W = frame.Width, H = frame.Height;
  const int tilesX = (W + tile_ - 1) / tile_, tilesY = (H + tile_ - 1) / tile_;
  const size_t tiles = static_cast<size_t>(tilesX) * static_cast<size_t>(tilesY);
  // A record per tile and a move per tile column at the most.
  if (tiles + static_cast<size_t>(tilesX) > kMaxRecords) return MakeError("codec: too many tiles");
  const int level = level_.Level();
  if (compressors_[static_cast<size_t>(level)] == nullptr) {
    compressors_[static_cast<size_t>(level)] = libdeflate_alloc_compressor(level);
  }
  libdeflate_compressor* c = compressors_[static_cast<size_t>(level)];
  if (c == nullptr) return MakeError("codec: compressor unavailable");

  const bool key = key_ || !hasPrev_ || prev_.Width != W || prev_.Height != H;
  if (key) prev_ = desktop::NewFrame(W, H);
  const size_t maxPayload = 2 + static_cast<size_t>(tilesX) * kMoveBytes + tiles * kPosBytes +
                            static_cast<size_t>(W) * static_cast<size_t>(H) * 3;
  if (payload_.size() < maxPayload) payload_.resize(maxPayload);
  uint8_t* out = payload_.data() + 2;
  size_t count = 0;

  // Which tiles differ from the picture the decoder holds.
  std::vector<uint8_t> changed(tiles, key ? 1 : 0);
  auto compare = [&] {
    bool any = false;
    size_t n = 0;
    for (int y = 0; y < H; y += tile_) {
      const int h = std::min(tile_, H - y);
      const bool same = bandEqual(frame, prev_, y, h);
      for (int x = 0; x < W; x += tile_, ++n) {
        changed[n] = !same && !rowsEqual(frame, prev_, x, y, std::min(tile_, W - x), h);
        any = any || changed[n];
      }
    }
    return any;
  };
  bool moved = false;
  if (!key && compare()) {
    // The changed region, in whole tiles; a move within it goes first.
    int x0 = W, y0 = H, x1 = 0, y1 = 0;
    for (size_t n = 0; n < tiles; ++n) {
      if (!changed[n]) continue;
      const int tx = static_cast<int>(n % static_cast<size_t>(tilesX)) * tile_;
      const int ty = static_cast<int>(n / static_cast<size_t>(tilesX)) * tile_;
      x0 = std::min(x0, tx);
      y0 = std::min(y0, ty);
      x1 = std::max(x1, std::min(W, tx + tile_));
      y1 = std::max(y1, std::min(H, ty + tile_));
    }
    // Each tile column of the region on its own (a scrolled document
    // between still side bars moves in some columns only); neighbours that
    // moved alike become one move. Columns do not overlap, so the moves do
    // not touch each other's pixels.
    std::vector<Move> found;
    for (int cx = x0 - x0 % tile_; cx < x1; cx += tile_) {
      const Move m = FindMove(prev_, frame, std::max(cx, x0), std::min(cx + tile_, x1), y0, y1);
      if (m.h == 0) continue;
      if (!found.empty()) {
        Move& last = found.back();
        if (last.x + last.w == m.x && last.y == m.y && last.h == m.h && last.dy == m.dy) {
          last.w += m.w;
          continue;
        }
      }
      found.push_back(m);
    }
    // A window edge seldom falls on a tile edge: each move, cut into bands
    // of tile rows, grows sideways band by band, pixel column by pixel
    // column, while every row of the band still matches there and the
    // column's rows it reads or writes are no other move's (its own other
    // bands apart: applied in order, top down when the source lies below,
    // they never read what another wrote). Bands that end alike join again.
    struct band {
      Move m;
      size_t origin;
    };
    std::vector<band> bands;
    for (size_t i = 0; i < found.size(); ++i) {
      const Move& m = found[i];
      std::vector<band> cut;
      for (int y = m.y; y < m.y + m.h;) {
        const int end = std::min(m.y + m.h, (y / tile_ + 1) * tile_);
        cut.push_back(band{Move{m.x, y, m.w, end - y, m.dy}, i});
        y = end;
      }
      if (m.dy < 0) std::reverse(cut.begin(), cut.end());
      bands.insert(bands.end(), cut.begin(), cut.end());
    }
    auto rowsOf = [](const Move& m) { return std::pair(std::min(m.y, m.y + m.dy), std::max(m.y, m.y + m.dy) + m.h); };
    auto free = [&](size_t i, int x) {
      const auto [a0, a1] = rowsOf(bands[i].m);
      for (size_t j = 0; j < bands.size(); ++j) {
        const Move& o = bands[j].m;
        if (j == i || bands[j].origin == bands[i].origin || x < o.x || x >= o.x + o.w) continue;
        const auto [b0, b1] = rowsOf(o);
        if (a0 < b1 && b0 < a1) return false;
      }
      return true;
    };
    for (size_t i = 0; i < bands.size(); ++i) {
      Move& m = bands[i].m;
      while (m.x > 0 && free(i, m.x - 1) && ExtendsTo(prev_, frame, m, m.x - 1)) {
        m.x--;
        m.w++;
      }
      while (m.x + m.w < W && free(i, m.x + m.w) && ExtendsTo(prev_, frame, m, m.x + m.w)) m.w++;
    }
    found.clear();
    for (size_t i = 0; i < bands.size(); ++i) {
      const Move& m = bands[i].m;
      if (i > 0 && bands[i - 1].origin == bands[i].origin) {
        Move& last = found.back();
        if (last.x == m.x && last.w == m.w) {
          if (m.dy < 0) last.y = m.y;  // bottom up: this band lies above
          last.h += m.h;
          continue;
        }
      }
      found.push_back(m);
    }
    for (const Move& m : found) {
      *out++ = kMove;
      put16(out, m.x);
      put16(out + 2, m.y + m.dy);
      put16(out + 4, m.w);
      put16(out + 6, m.h);
      put16(out + 8, m.x);
      put16(out + 10, m.y);
      out += kMoveBytes - 1;
      ++count;
      moveRect(prev_, m.x, m.y + m.dy, m.w, m.h, m.x, m.y);
      moved = true;
    }
    if (moved) (void)compare();
  }
  const int64_t slot = (refresh_ < 1 || key) ? -1 : static_cast<int64_t>(frameNo_ % static_cast<uint64_t>(refresh_));
  size_t n = 0;
  for (int y = 0; y < H; y += tile_) {
    const int h = std::min(tile_, H - y);
    for (int x = 0; x < W; x += tile_, ++n) {
      const int w = std::min(tile_, W - x);
      if (!changed[n] && !(slot >= 0 && static_cast<int64_t>(n) % refresh_ == slot)) continue;
      uint8_t rgb[3];
      if (solidColour(frame, x, y, w, h, rgb)) {
        *out++ = kSolid;
        put16(out, x);
        put16(out + 2, y);
        std::memcpy(out + 4, rgb, 3);
        out += 7;
      } else {
        // A tile whose change covers only some of its rows (the rows a
        // scroll uncovered, a line of text) sends just those rows.
        int r0 = 0, r1 = h - 1;
        if (changed[n]) {
          const size_t off = static_cast<size_t>(x) * 4, len = static_cast<size_t>(w) * 4;
          auto same = [&](int r) { return std::memcmp(frame.Row(y + r) + off, prev_.Row(y + r) + off, len) == 0; };
          while (r0 < r1 && same(r0)) r0++;
          while (r1 > r0 && same(r1)) r1--;
        }
        if (r0 > 0 || r1 < h - 1) {
          *out++ = kRows;
          put16(out, x);
          put16(out + 2, y + r0);
          put16(out + 4, r1 - r0 + 1);
          out += kRowsBytes - 1;
        } else {
          *out++ = kPixels;
          put16(out, x);
          put16(out + 2, y);
          out += kPosBytes - 1;
        }
        for (int r = r0; r <= r1; ++r) {
          const uint8_t* src = frame.Row(y + r) + static_cast<size_t>(x) * 4;
          for (int i = 0; i < w; ++i, src += 4, out += 3) std::memcpy(out, src, 3);
        }
      }
      for (int r = 0; r < h; ++r) {
        std::memcpy(prev_.Row(y + r) + static_cast<size_t>(x) * 4, frame.Row(y + r) + static_cast<size_t>(x) * 4,
                    static_cast<size_t>(w) * 4);
      }
      ++count;
    }
  }
  put16(payload_.data(), static_cast<int>(count));
  const size_t len = static_cast<size_t>(out - payload_.data());
  const size_t bound = libdeflate_deflate_compress_bound(c, len);
  if (packet_.size() < kPacketHeader + bound) packet_.resize(kPacketHeader + bound);
  const size_t z = libdeflate_deflate_compress(c, payload_.data(), len, packet_.data() + kPacketHeader, bound);
  if (z == 0) {
    // The reference holds what the decoder never got: start over.
    key_ = true;
    return MakeError("codec: compression failed");
  }
  Bytes packet(packet_.begin(), packet_.begin() + static_cast<ptrdiff_t>(kPacketHeader + z));
  put16(packet.data(), W);
  put16(packet.data() + 2, H);
  packet[4] = static_cast<uint8_t>(tile_);
  packet[5] = key ? kFlagKey : 0;
  hasPrev_ = true;
  key_ = false;
  ++frameNo_;
  if (moved) ++moves_;  // packets with moves
  return packet;
}

// ---------------------------------------------------------------- decoder

tiles2Decoder::tiles2Decoder() : decompressor_(libdeflate_alloc_decompressor()) {}

tiles2Decoder::~tiles2Decoder() {
  if (decompressor_ != nullptr) libdeflate_free_decompressor(decompressor_);
}

Result<const Frame*> tiles2Decoder::Decode(ByteView packet) {
  auto head = readHead(packet);
  if (!head) return tl::unexpected(head.error());
  const int W = head->width, H = head->height, tile = head->tile;
  struct Trim {
    tiles2Decoder* d;
    ~Trim() { trimInflateBuffer(d->buf_, d->bufSize_); }
  } trim{this};
  const size_t expected = 2 + static_cast<size_t>(W) * static_cast<size_t>(H) * 3 + kMoveBytes;
  auto inflated = inflateRaw(decompressor_, packet.subspan(kPacketHeader), expected, buf_, bufSize_);
  if (!inflated) return MakeError(inflated.error());
  const size_t n = *inflated;
  if (n < 2) return MakeError("codec: short payload");
  const uint8_t* p = buf_.get();
  const size_t count = base::GetU16(p);
  if (!hasCanvas_ || canvas_.Width != W || canvas_.Height != H) {
    canvas_ = desktop::NewFrame(W, H);
    for (size_t i = 3; i < canvas_.Pix.size(); i += 4) canvas_.Pix[i] = 255;
    hasCanvas_ = true;
  }
  size_t pos = 2;
  for (size_t i = 0; i < count; ++i) {
    if (n - pos < 1) return MakeError("codec: truncated tile header");
    const uint8_t kind = p[pos];
    if (kind == kMove) {
      if (n - pos < kMoveBytes) return MakeError("codec: truncated tile header");
      const uint8_t* f = p + pos + 1;
      const int sx = base::GetU16(f), sy = base::GetU16(f + 2), w = base::GetU16(f + 4), h = base::GetU16(f + 6);
      const int dx = base::GetU16(f + 8), dy = base::GetU16(f + 10);
      if (w == 0 || h == 0 || sx + w > W || sy + h > H || dx + w > W || dy + h > H) {
        return MakeError("codec: tile out of bounds");
      }
      moveRect(canvas_, sx, sy, w, h, dx, dy);
      pos += kMoveBytes;
      continue;
    }
    if (kind != kPixels && kind != kSolid && kind != kRows) return MakeError("codec: unknown record kind");
    const size_t headBytes = kind == kRows ? kRowsBytes : kPosBytes;
    if (n - pos < headBytes) return MakeError("codec: truncated tile header");
    const int x = base::GetU16(p + pos + 1), y = base::GetU16(p + pos + 3);
    if (x >= W || y >= H) return MakeError("codec: tile out of bounds");
    const int w = std::min(tile, W - x);
    int h = std::min(tile, H - y);
    if (kind == kRows) {
      h = base::GetU16(p + pos + 5);
      if (h == 0 || y + h > H) return MakeError("codec: tile out of bounds");
    }
    pos += headBytes;
    if (kind == kSolid) {
      if (n - pos < 3) return MakeError("codec: truncated tile data");
      const uint8_t* rgb = p + pos;
      for (int r = 0; r < h; ++r) {
        uint8_t* d = canvas_.Row(y + r) + static_cast<size_t>(x) * 4;
        for (int c = 0; c < w; ++c, d += 4) {
          d[0] = rgb[0];
          d[1] = rgb[1];
          d[2] = rgb[2];
          d[3] = 255;
        }
      }
      pos += 3;
      continue;
    }
    const size_t need = static_cast<size_t>(w) * 3 * static_cast<size_t>(h);
    if (n - pos < need) return MakeError("codec: truncated tile data");
    const uint8_t* src = p + pos;
    for (int r = 0; r < h; ++r) {
      uint8_t* d = canvas_.Row(y + r) + static_cast<size_t>(x) * 4;
      for (int c = 0; c < w; ++c, d += 4, src += 3) {
        d[0] = src[0];
        d[1] = src[1];
        d[2] = src[2];
        d[3] = 255;
      }
    }
    pos += need;
  }
  return &canvas_;
}

}  // namespace tavmir::codec
