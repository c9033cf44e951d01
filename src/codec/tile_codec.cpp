#include "codec/tile_codec.h"

#include <libdeflate.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <thread>
#include <cstring>
#include <new>

#include "base/format.h"
#include "codec/deflate_join.h"
#include "codec/tile_common.h"

namespace tavmir::codec {

using desktop::Frame;
using desktop::Rect;

namespace {

// Key frames at least this large copy their reference on a second thread.
constexpr size_t kParallelRefPixels = 512 * 1024;
// Payloads at least this large are compressed in parts of about kPartBytes
// (2 to kMaxParts of them) on two threads and joined into one stream; below
// it a thread costs more than it saves.
constexpr size_t kParallelPayload = size_t{1} << 20;
constexpr size_t kPartBytes = size_t{1} << 20;
constexpr size_t kMaxParts = 8;

constexpr uint8_t kFlagKey = 1;
constexpr size_t kPacketHeader = 6;
constexpr size_t kRecordHeader = 4;
constexpr size_t kMaxTiles = 65535;

inline void put16(uint8_t* p, int v) { base::PutU16(p, static_cast<uint16_t>(v)); }

// copyRow copies one row of a tile; a full 64-pixel row is a fixed-size
// copy, which the compiler turns into a few vector moves instead of a call.
inline void copyRow(uint8_t* dst, const uint8_t* src, size_t len) {
  if (len == kTileSize * 4) {
    std::memcpy(dst, src, kTileSize * 4);
  } else {
    std::memcpy(dst, src, len);
  }
}

}  // namespace

// ---------------------------------------------------------------- encoder

tileEncoder::tileEncoder(int tile) : tile_(std::clamp(tile, 1, 255)) {
  (void)compressorFor(LevelControl::kHighest, false);
}

tileEncoder::~tileEncoder() {
  for (auto& byLevel : compressors_) {
    for (auto* c : byLevel) {
      if (c != nullptr) libdeflate_free_compressor(c);
    }
  }
}

libdeflate_compressor* tileEncoder::compressorFor(int level, bool second) {
  level = std::clamp(level, LevelControl::kLowest, LevelControl::kHighest);
  auto& c = compressors_[second ? 1 : 0][static_cast<size_t>(level)];
  if (c == nullptr) c = libdeflate_alloc_compressor(level);
  return c;
}

void tileEncoder::Reset() {
  // The reference keeps its memory: the key frame that follows overwrites
  // every tile, and re-allocating 8 MB would cost thousands of page faults.
  hasPrev_ = false;
  key_ = true;
}

void tileEncoder::SetRefresh(int frames) { refresh_ = std::max(frames, 0); }

Result<Bytes> tileEncoder::Encode(const Frame& frame) { return timedEncode(frame, {}, false); }

Result<Bytes> tileEncoder::EncodeRegions(const Frame& frame, std::span<const Rect> dirty) {
  return timedEncode(frame, dirty, true);
}

Result<Bytes> tileEncoder::timedEncode(const Frame& frame, std::span<const Rect> dirty, bool regions) {
  // The level for the next frames follows how long this one took.
  const auto start = std::chrono::steady_clock::now();
  auto packet = encode(frame, regions, dirty);
  if (packet) level_.Observe(std::chrono::steady_clock::now() - start);
  return packet;
}

Result<Bytes> tileEncoder::encode(const Frame& frame, bool regions, std::span<const Rect> dirty) {
  if (auto st = checkFrame(frame); !st) return tl::unexpected(st.error());
  const int W = frame.Width, H = frame.Height;
  const int tilesX = (W + tile_ - 1) / tile_;
  const int tilesY = (H + tile_ - 1) / tile_;
  // A key frame of this size could not be sent, so neither can any delta.
  if (static_cast<size_t>(tilesX) * static_cast<size_t>(tilesY) > kMaxTiles) {
    return MakeError("codec: too many tiles");
  }
  if (compressorFor(level_.Level(), false) == nullptr) return MakeError("codec: compressor unavailable");

  const bool key = key_ || !hasPrev_ || prev_.Width != W || prev_.Height != H;
  const int64_t slot = (refresh_ < 1 || key) ? -1 : static_cast<int64_t>(frameNo_ % static_cast<uint64_t>(refresh_));

  const size_t maxPayload = 2 + static_cast<size_t>(tilesX) * static_cast<size_t>(tilesY) * kRecordHeader +
                            static_cast<size_t>(W) * static_cast<size_t>(H) * 4;
  if (payload_.size() < maxPayload) payload_.resize(maxPayload);
  if (key) {
    prev_.Width = W;
    prev_.Height = H;
    prev_.Stride = W * 4;
    prev_.Pix.resize(static_cast<size_t>(W) * static_cast<size_t>(H) * 4);
  }
  uint8_t* out = payload_.data() + 2;
  size_t count = 0;

  // A key frame's reference is the whole frame. For large frames the copy
  // runs on a second thread while this one builds and compresses the
  // payload; the thread is joined when it goes out of scope, before the
  // encoder is used again.
  std::jthread refCopy;
  const bool copyRefAside = key && static_cast<size_t>(W) * static_cast<size_t>(H) >= kParallelRefPixels;
  if (copyRefAside) {
    refCopy = std::jthread([this, &frame, W, H] {
      for (int r = 0; r < H; ++r) std::memcpy(prev_.Row(r), frame.Row(r), static_cast<size_t>(W) * 4);
    });
  }

  // Emitted tiles are copied into the payload and, in the same pass, into the
  // reference, which so keeps exactly what the decoder will hold.
  int64_t n = 0;
  for (int y = 0; y < H; y += tile_) {
    const int h = std::min(tile_, H - y);
    // A band without changes needs no per-tile look: with dirty rectangles,
    // one that none of them touches (no pixel is read, so an idle screen
    // costs nothing); without, one identical to the reference.
    bool bandSame = false;
    if (!key && regions) {
      const Rect band{0, y, W, h};
      bandSame = std::none_of(dirty.begin(), dirty.end(),
                              [&](const Rect& d) { return desktop::Intersects(band, d); });
    } else if (!key) {
      bandSame = bandEqual(frame, prev_, y, h);
    }
    for (int x = 0; x < W; x += tile_, ++n) {
      const int w = std::min(tile_, W - x);
      bool emit = key || (slot >= 0 && n % refresh_ == slot);
      if (!emit && !bandSame) {
        bool candidate = true;
        if (regions) {
          const Rect t{x, y, w, h};
          candidate = std::any_of(dirty.begin(), dirty.end(),
                                  [&](const Rect& d) { return desktop::Intersects(t, d); });
        }
        emit = candidate && !rowsEqual(frame, prev_, x, y, w, h);
      }
      if (!emit) continue;
      put16(out, x);
      put16(out + 2, y);
      out += kRecordHeader;
      const size_t off = static_cast<size_t>(x) * 4;
      const size_t len = static_cast<size_t>(w) * 4;
      for (int r = 0; r < h; ++r) {
        const uint8_t* src = frame.Row(y + r) + off;
        copyRow(out, src, len);
        if (!copyRefAside) copyRow(prev_.Row(y + r) + off, src, len);
        out += len;
      }
      ++count;
    }
  }
  put16(payload_.data(), static_cast<int>(count));
  const size_t payloadLen = static_cast<size_t>(out - payload_.data());

  Bytes packet = compress(payloadLen);
  if (packet.empty()) {
    // Cannot happen with a buffer of the compressor's bound. The reference
    // already holds tiles the decoder never got, so start over with a key
    // frame rather than compare against it.
    key_ = true;
    return MakeError("codec: compression failed");
  }
  put16(packet.data(), W);
  put16(packet.data() + 2, H);
  packet[4] = static_cast<uint8_t>(tile_ & 0xff);
  packet[5] = key ? kFlagKey : 0;

  hasPrev_ = true;
  key_ = false;
  ++frameNo_;
  return packet;
}

Bytes tileEncoder::compress(size_t len) {
  libdeflate_compressor* c = compressorFor(level_.Level(), false);
  if (len >= kParallelPayload && compressorFor(level_.Level(), true) != nullptr) {
    Bytes packet = compressParts(len);
    if (!packet.empty()) return packet;
    // Not expected; the single stream below still gives a packet.
  }
  const size_t bound = libdeflate_deflate_compress_bound(c, len);
  if (packet_.size() < bound) packet_.resize(bound);
  const size_t n = libdeflate_deflate_compress(c, payload_.data(), len, packet_.data(), bound);
  if (n == 0) return {};
  Bytes packet(kPacketHeader + n);
  std::memcpy(packet.data() + kPacketHeader, packet_.data(), n);
  return packet;
}

Bytes tileEncoder::compressParts(size_t len) {
  // Parts of about kPartBytes are taken in order by this thread and one
  // helper, each with its own compressor, so a part that compresses slowly
  // does not leave the other thread idle. Every part but the last is made
  // non-final; appended in order they form one stream.
  const uint8_t* in = payload_.data();
  const size_t count = std::clamp<size_t>(len / kPartBytes, 2, kMaxParts);
  if (parts_.size() < count) parts_.resize(count);
  std::array<size_t, kMaxParts> sizes{};
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  auto work = [&](libdeflate_compressor* c) {
    for (size_t k = next++; k < count; k = next++) {
      const size_t begin = len * k / count;
      const size_t end = len * (k + 1) / count;
      const size_t bound = libdeflate_deflate_compress_bound(c, end - begin);
      if (parts_[k].size() < bound + kDeflatePartSlack) parts_[k].resize(bound + kDeflatePartSlack);
      size_t n = libdeflate_deflate_compress(c, in + begin, end - begin, parts_[k].data(), bound);
      if (n != 0 && k + 1 < count) {
        auto part = FinishDeflatePart(parts_[k].data(), n);
        n = part ? *part : 0;
      }
      if (n == 0) failed = true;
      sizes[k] = n;
    }
  };
  {
    std::jthread helper(work, compressorFor(level_.Level(), true));
    work(compressorFor(level_.Level(), false));
  }
  if (failed) return {};
  size_t total = kPacketHeader;
  for (size_t k = 0; k < count; ++k) total += sizes[k];
  Bytes packet(total);
  uint8_t* out = packet.data() + kPacketHeader;
  for (size_t k = 0; k < count; ++k) {
    std::memcpy(out, parts_[k].data(), sizes[k]);
    out += sizes[k];
  }
  return packet;
}

// ---------------------------------------------------------------- decoder

tileDecoder::tileDecoder() : decompressor_(libdeflate_alloc_decompressor()) {}

tileDecoder::~tileDecoder() {
  if (decompressor_ != nullptr) libdeflate_free_decompressor(decompressor_);
}

Result<size_t> tileDecoder::inflate(ByteView in, int width, int height, int tile) {
  // The frame's key-frame payload is the usual size.
  const size_t tilesX = (static_cast<size_t>(width) + static_cast<size_t>(tile) - 1) / static_cast<size_t>(tile);
  const size_t tilesY = (static_cast<size_t>(height) + static_cast<size_t>(tile) - 1) / static_cast<size_t>(tile);
  const size_t keySize = 2 + tilesX * tilesY * kRecordHeader +
                         static_cast<size_t>(width) * static_cast<size_t>(height) * 4;
  return inflateRaw(decompressor_, in, keySize, buf_, bufSize_);
}

void tileDecoder::blit() {
  // Consecutive records of one tile row (same y and height) are copied row by
  // row across the whole group: the canvas is then written line after line
  // instead of 64 lines apart per tile, which is about twice as fast. Within
  // each line the records keep their order, so an overlapping later record
  // still wins.
  for (size_t i = 0; i < tiles_.size();) {
    size_t j = i + 1;
    while (j < tiles_.size() && tiles_[j].y == tiles_[i].y && tiles_[j].h == tiles_[i].h) ++j;
    const int y = tiles_[i].y;
    for (int r = 0; r < tiles_[i].h; ++r) {
      uint8_t* row = canvas_.Row(y + r);
      for (size_t k = i; k < j; ++k) {
        const TileRef& t = tiles_[k];
        const size_t len = static_cast<size_t>(t.w) * 4;
        copyRow(row + static_cast<size_t>(t.x) * 4, t.src + len * static_cast<size_t>(r), len);
      }
    }
    i = j;
  }
}

Result<const Frame*> tileDecoder::Decode(ByteView packet) {
  auto head = readHead(packet);
  if (!head) return tl::unexpected(head.error());
  const int W = head->width, H = head->height, tile = head->tile;

  auto inflated = inflate(packet.subspan(kPacketHeader), W, H, tile);
  // A hostile packet must not leave a huge buffer behind.
  struct Trim {
    tileDecoder* d;
    ~Trim() { trimInflateBuffer(d->buf_, d->bufSize_); }
  } trim{this};
  if (!inflated) return MakeError(inflated.error());
  const size_t n = *inflated;
  if (n < 2) return MakeError("codec: short payload");
  const uint8_t* p = buf_.get();
  const size_t count = base::GetU16(p);

  if (!hasCanvas_ || canvas_.Width != W || canvas_.Height != H) {
    canvas_ = desktop::NewFrame(W, H);
    hasCanvas_ = true;
  }

  // Records are checked first and copied afterwards; on a bad record the ones
  // before it are still applied.
  tiles_.clear();
  const char* failure = nullptr;
  size_t pos = 2;
  for (size_t i = 0; i < count; ++i) {
    if (n - pos < kRecordHeader) {
      failure = "codec: truncated tile header";
      break;
    }
    const int x = base::GetU16(p + pos);
    const int y = base::GetU16(p + pos + 2);
    if (x >= W || y >= H) {
      failure = "codec: tile out of bounds";
      break;
    }
    const int w = std::min(tile, W - x), h = std::min(tile, H - y);
    const size_t need = static_cast<size_t>(w) * 4 * static_cast<size_t>(h);
    if (n - pos - kRecordHeader < need) {
      failure = "codec: truncated tile data";
      break;
    }
    tiles_.push_back(TileRef{p + pos + kRecordHeader, x, y, w, h});
    pos += kRecordHeader + need;
  }
  blit();
  if (failure != nullptr) return MakeError(failure);
  return &canvas_;
}

// ---------------------------------------------------------------- shared

namespace {

// The first inflate attempt never asks for more than this; larger payloads
// grow the buffer by doubling up to kMaxPayload.
constexpr size_t kFirstGuessCap = size_t{64} << 20;
// An output buffer larger than this is released after the packet instead of
// being kept for the next one.
constexpr size_t kKeepBuffer = size_t{64} << 20;

}  // namespace

Status checkFrame(const Frame& frame) {
  const int W = frame.Width, H = frame.Height;
  if (W < 1 || H < 1 || W > kMaxDimension || H > kMaxDimension) {
    return MakeError(base::Sprintf("codec: frame dimensions out of range (%dx%d)", W, H));
  }
  if (frame.Stride < W * 4 ||
      frame.Pix.size() < static_cast<size_t>(frame.Stride) * static_cast<size_t>(H - 1) +
                             static_cast<size_t>(W) * 4) {
    return MakeError("codec: invalid frame");
  }
  return OK();
}

Result<PacketHead> readHead(ByteView packet) {
  if (packet.size() < kPacketHeader) return MakeError("codec: short packet");
  PacketHead h;
  h.tile = packet[4];
  if (h.tile == 0) return MakeError("codec: invalid tile size");
  h.width = base::GetU16(packet.data());
  h.height = base::GetU16(packet.data() + 2);
  if (h.width == 0 || h.height == 0 || h.width > kMaxDimension || h.height > kMaxDimension) {
    return MakeError(base::Sprintf("codec: frame dimensions out of range (%dx%d)", h.width, h.height));
  }
  return h;
}

Result<size_t> inflateRaw(libdeflate_decompressor* d, ByteView in, size_t expected, std::unique_ptr<uint8_t[]>& buf,
                          size_t& bufSize) {
  if (d == nullptr) return MakeError("codec: decompressor unavailable");
  // DEFLATE expands at most about 1032:1, so the input size bounds the
  // output.
  const size_t ratioBound = std::min(kMaxPayload, in.size() * 1040 + (size_t{64} << 10));
  size_t size = std::min({ratioBound, std::max(bufSize, expected), kFirstGuessCap});
  size = std::max(size, bufSize);
  for (;;) {
    if (bufSize < size) {
      buf.reset();
      bufSize = 0;
      buf.reset(new (std::nothrow) uint8_t[size]);
      if (!buf) return MakeError("codec: out of memory");
      bufSize = size;
    }
    size_t actual = 0;
    const libdeflate_result r = libdeflate_deflate_decompress(d, in.data(), in.size(), buf.get(), size, &actual);
    if (r == LIBDEFLATE_SUCCESS) return actual;
    if (r != LIBDEFLATE_INSUFFICIENT_SPACE) return MakeError("codec: corrupt deflate stream");
    if (size >= kMaxPayload) return MakeError("codec: decompressed payload too large");
    size = std::min(kMaxPayload, size * 2);
  }
}

void trimInflateBuffer(std::unique_ptr<uint8_t[]>& buf, size_t& bufSize) {
  if (bufSize > kKeepBuffer) {
    buf.reset();
    bufSize = 0;
  }
}

}  // namespace tavmir::codec
