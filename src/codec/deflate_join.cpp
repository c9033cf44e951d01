#include "codec/deflate_join.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

namespace tavmir::codec {
namespace {

constexpr int kMaxCodeBits = 15;
// Most symbols of one code: 288 literal/length codes plus 32 distance codes
// when both are built from one array (fixed blocks).
constexpr int kMaxSymbols = 288 + 32;

// Extra bits after length symbols 257..285 and distance symbols 0..29.
constexpr std::array<uint8_t, 29> kLengthExtra = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                  2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::array<uint8_t, 30> kDistExtra = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                                6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
// Order in which the code-length code's lengths are stored.
constexpr std::array<uint8_t, 19> kCodeLengthOrder = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                      11, 4,  12, 3, 13, 2, 14, 1, 15};

// BitReader reads the stream LSB first through a 64-bit buffer. Reads past
// the end yield zero bits but still count, so the caller checks overrun() at
// block ends and a truncated stream is caught without a bounds test per
// symbol. peek and skip use the buffer only: refill first (it holds at least
// 56 bits afterwards).
class BitReader {
 public:
  explicit BitReader(ByteView in) : p_(in.data()), n_(in.size()) {}

  void refill() {
    if (cnt_ >= 56) return;
    if (next_ + 8 <= n_) {
      uint64_t w = 0;
      std::memcpy(&w, p_ + next_, 8);
      buf_ |= w << cnt_;
      const int take = (63 - cnt_) >> 3;
      next_ += static_cast<size_t>(take);
      cnt_ += take * 8;
      return;
    }
    while (cnt_ < 56) {
      const uint64_t b = next_ < n_ ? p_[next_] : 0;
      buf_ |= b << cnt_;
      ++next_;
      cnt_ += 8;
    }
  }
  uint32_t peek(int k) const { return static_cast<uint32_t>(buf_ & ((uint64_t{1} << k) - 1)); }
  void skip(int k) {
    buf_ >>= k;
    cnt_ -= k;
  }
  uint32_t bits(int k) {
    refill();
    const uint32_t v = peek(k);
    skip(k);
    return v;
  }
  void alignToByte() { skip(cnt_ & 7); }
  // skipBytes moves a byte-aligned reader k bytes on.
  void skipBytes(size_t k) {
    next_ = pos() / 8 + k;
    buf_ = 0;
    cnt_ = 0;
  }
  size_t pos() const { return next_ * 8 - static_cast<size_t>(cnt_); }
  bool overrun() const { return pos() > n_ * 8; }

 private:
  const uint8_t* p_;
  size_t n_;
  size_t next_ = 0;  // next byte to load into the buffer
  uint64_t buf_ = 0;
  int cnt_ = 0;  // bits in buf_
};

// Huffman is a canonical prefix code as a two-level lookup table: a root
// table indexed by the next kRoot input bits and, for codes longer than
// that, a subtable per root entry. An entry is symbol << 4 | code length
// (0 = no code), or kLink | subtable offset << 4 | subtable index bits. The
// root table stays small enough for the L1 cache, which matters because the
// walk is one table lookup per symbol.
struct Huffman {
  static constexpr int kRoot = 10;
  static constexpr uint32_t kLink = 0x80000000u;
  std::vector<uint32_t> table;

  // build fails on an over-subscribed set of lengths. An incomplete code is
  // accepted; hitting one of its unused entries is an invalid symbol.
  bool build(const uint8_t* lens, int count) {
    std::array<int, kMaxCodeBits + 1> perLen{};
    for (int i = 0; i < count; ++i) ++perLen[lens[i]];
    perLen[0] = 0;
    int left = 1;
    std::array<uint32_t, kMaxCodeBits + 2> next{};
    uint32_t code = 0;
    for (int l = 1; l <= kMaxCodeBits; ++l) {
      left = left * 2 - perLen[l];
      if (left < 0) return false;
      code = (code + static_cast<uint32_t>(perLen[l - 1])) << 1;
      next[l] = code;
    }
    // Codes are read LSB first, so each one is stored bit-reversed.
    constexpr uint32_t rootSize = 1u << kRoot;
    std::array<uint16_t, kMaxSymbols> rev{};
    std::array<uint8_t, rootSize> subBits{};
    for (int sym = 0; sym < count; ++sym) {
      const int len = lens[sym];
      if (len == 0) continue;
      const uint32_t c = next[len]++;
      uint32_t r = 0;
      for (int i = 0; i < len; ++i) r |= ((c >> i) & 1u) << (len - 1 - i);
      rev[static_cast<size_t>(sym)] = static_cast<uint16_t>(r);
      if (len > kRoot) {
        uint8_t& b = subBits[r & (rootSize - 1)];
        b = std::max(b, static_cast<uint8_t>(len - kRoot));
      }
    }
    table.assign(rootSize, 0);
    for (uint32_t i = 0; i < rootSize; ++i) {
      if (subBits[i] == 0) continue;
      table[i] = kLink | static_cast<uint32_t>(table.size()) << 4 | subBits[i];
      table.resize(table.size() + (size_t{1} << subBits[i]), 0);
    }
    for (int sym = 0; sym < count; ++sym) {
      const int len = lens[sym];
      if (len == 0) continue;
      const uint32_t r = rev[static_cast<size_t>(sym)];
      const uint32_t entry = static_cast<uint32_t>(sym) << 4 | static_cast<uint32_t>(len);
      if (len <= kRoot) {
        for (uint32_t i = r; i < rootSize; i += 1u << len) table[i] = entry;
        continue;
      }
      const uint32_t link = table[r & (rootSize - 1)];
      const uint32_t base = (link & ~kLink) >> 4;
      const uint32_t size = 1u << (link & 15);
      for (uint32_t i = r >> kRoot; i < size; i += 1u << (len - kRoot)) table[base + i] = entry;
    }
    return true;
  }

  // decode returns the next symbol, or -1 for an unused code. The reader
  // must hold at least kMaxCodeBits bits.
  int decode(BitReader& in) const {
    uint32_t e = table[in.peek(kRoot)];
    if ((e & kLink) != 0) {
      e = table[((e & ~kLink) >> 4) + (in.peek(kRoot + static_cast<int>(e & 15)) >> kRoot)];
    }
    if (e == 0) return -1;
    in.skip(static_cast<int>(e & 15));
    return static_cast<int>(e >> 4);
  }
};

class Walker {
 public:
  explicit Walker(ByteView in) : in_(in), size_(in.size()) {}

  Result<DeflateEnd> run() {
    for (;;) {
      const size_t header = in_.pos();
      const bool final = in_.bits(1) != 0;
      const uint32_t type = in_.bits(2);
      Status st = OK();
      switch (type) {
        case 0:
          st = stored();
          break;
        case 1:
          st = fixedBlock();
          break;
        case 2:
          st = dynamicBlock();
          break;
        default:
          return MakeError("deflate: invalid block type");
      }
      if (!st) return MakeError(st.error());
      if (in_.overrun()) return MakeError("deflate: truncated stream");
      if (final) return DeflateEnd{header, in_.pos()};
    }
  }

 private:
  Status stored() {
    in_.alignToByte();
    const uint32_t len = in_.bits(16);
    const uint32_t nlen = in_.bits(16);
    if (in_.overrun()) return MakeError("deflate: truncated stream");
    if ((len ^ nlen) != 0xffff) return MakeError("deflate: invalid stored block");
    if ((size_ * 8 - in_.pos()) / 8 < len) return MakeError("deflate: truncated stream");
    in_.skipBytes(len);
    return OK();
  }

  Status fixedBlock() {
    std::array<uint8_t, 288 + 32> lens{};
    for (int i = 0; i < 144; ++i) lens[i] = 8;
    for (int i = 144; i < 256; ++i) lens[i] = 9;
    for (int i = 256; i < 280; ++i) lens[i] = 7;
    for (int i = 280; i < 288; ++i) lens[i] = 8;
    for (int i = 288; i < 320; ++i) lens[i] = 5;
    litlen_.build(lens.data(), 288);
    dist_.build(lens.data() + 288, 32);
    return symbols();
  }

  Status dynamicBlock() {
    const int nlit = static_cast<int>(in_.bits(5)) + 257;
    const int ndist = static_cast<int>(in_.bits(5)) + 1;
    const int nclen = static_cast<int>(in_.bits(4)) + 4;
    std::array<uint8_t, 19> clens{};
    for (int i = 0; i < nclen; ++i) clens[kCodeLengthOrder[static_cast<size_t>(i)]] = static_cast<uint8_t>(in_.bits(3));
    if (!clen_.build(clens.data(), 19)) return MakeError("deflate: invalid code lengths");

    std::array<uint8_t, 288 + 32> lens{};
    const int total = nlit + ndist;
    for (int i = 0; i < total;) {
      in_.refill();
      const int sym = clen_.decode(in_);
      if (sym < 0) return MakeError("deflate: invalid code lengths");
      if (sym < 16) {
        lens[static_cast<size_t>(i++)] = static_cast<uint8_t>(sym);
        continue;
      }
      uint8_t value = 0;
      int repeat = 0;
      if (sym == 16) {
        if (i == 0) return MakeError("deflate: invalid code lengths");
        value = lens[static_cast<size_t>(i - 1)];
        repeat = 3 + static_cast<int>(in_.bits(2));
      } else if (sym == 17) {
        repeat = 3 + static_cast<int>(in_.bits(3));
      } else {
        repeat = 11 + static_cast<int>(in_.bits(7));
      }
      if (repeat > total - i) return MakeError("deflate: invalid code lengths");
      for (; repeat > 0; --repeat) lens[static_cast<size_t>(i++)] = value;
      if (in_.overrun()) return MakeError("deflate: truncated stream");
    }
    if (lens[256] == 0) return MakeError("deflate: invalid code lengths");
    if (!litlen_.build(lens.data(), nlit) || !dist_.build(lens.data() + nlit, ndist)) {
      return MakeError("deflate: invalid code lengths");
    }
    return symbols();
  }

  // symbols skips literal and match codes up to the end-of-block code.
  Status symbols() {
    for (;;) {
      // One refill covers a whole match: code, length bits, distance code and
      // distance bits are at most 15 + 5 + 15 + 13 bits.
      in_.refill();
      const int sym = litlen_.decode(in_);
      if (sym < 256) {
        if (sym < 0) return MakeError("deflate: invalid symbol");
        continue;
      }
      if (sym == 256) return OK();
      const int len = sym - 257;
      if (len >= static_cast<int>(kLengthExtra.size())) return MakeError("deflate: invalid symbol");
      in_.skip(kLengthExtra[static_cast<size_t>(len)]);
      const int d = dist_.decode(in_);
      if (d < 0 || d >= static_cast<int>(kDistExtra.size())) {
        return MakeError("deflate: invalid symbol");
      }
      in_.skip(kDistExtra[static_cast<size_t>(d)]);
      // Past the end only zero bits are read; stop a stream that runs on.
      if (in_.overrun()) return MakeError("deflate: truncated stream");
    }
  }

  BitReader in_;
  size_t size_;
  Huffman litlen_, dist_, clen_;
};

}  // namespace

Result<DeflateEnd> FindDeflateEnd(ByteView stream) { return Walker(stream).run(); }

Result<size_t> FinishDeflatePart(uint8_t* data, size_t size) {
  auto end = FindDeflateEnd(ByteView(data, size));
  if (!end) return MakeError(end.error());
  // Bytes after the final block would end up inside the joined stream.
  if ((end->endBit + 7) / 8 != size) return MakeError("deflate: data after the final block");

  data[end->finalFlagBit / 8] &= static_cast<uint8_t>(~(1u << (end->finalFlagBit % 8)));
  const int used = static_cast<int>(end->endBit % 8);
  if (used != 0) data[size - 1] &= static_cast<uint8_t>((1u << used) - 1);  // zero padding

  // An empty stored block (final 0, type 00, LEN 0, NLEN 0xffff): its three
  // header bits fit in the last byte's padding when at least three bits are
  // left, otherwise they spill into one more zero byte. The block's length
  // fields then start on the next byte boundary.
  size_t n = size;
  const int left = used == 0 ? 0 : 8 - used;
  if (left < 3) data[n++] = 0;
  data[n++] = 0x00;
  data[n++] = 0x00;
  data[n++] = 0xff;
  data[n++] = 0xff;
  return n;
}

}  // namespace tavmir::codec
