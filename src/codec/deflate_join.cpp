#include "codec/deflate_join.h"

#include <array>
#include <cstring>
#include <vector>

namespace tavmir::codec {
namespace {

constexpr int kMaxCodeBits = 15;

// Extra bits after length symbols 257..285 and distance symbols 0..29.
constexpr std::array<uint8_t, 29> kLengthExtra = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                  2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::array<uint8_t, 30> kDistExtra = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                                6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
// Order in which the code-length code's lengths are stored.
constexpr std::array<uint8_t, 19> kCodeLengthOrder = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                      11, 4,  12, 3, 13, 2, 14, 1, 15};

// BitReader reads the stream LSB first. Reads past the end yield zero bits;
// the caller checks overrun() at block ends, so a truncated stream is caught
// without a bounds test per symbol.
class BitReader {
 public:
  explicit BitReader(ByteView in) : p_(in.data()), n_(in.size()) {}

  // peek returns the next k bits (k <= 56) without consuming them.
  uint64_t peek(int k) const {
    const size_t byte = pos_ >> 3;
    uint64_t w = 0;
    if (byte + 8 <= n_) {
      std::memcpy(&w, p_ + byte, 8);
    } else {
      for (size_t i = 0; i < 8 && byte + i < n_; ++i) w |= uint64_t{p_[byte + i]} << (8 * i);
    }
    return (w >> (pos_ & 7)) & ((uint64_t{1} << k) - 1);
  }
  void skip(int k) { pos_ += static_cast<size_t>(k); }
  uint32_t bits(int k) {
    const auto v = static_cast<uint32_t>(peek(k));
    skip(k);
    return v;
  }
  void alignToByte() { pos_ = (pos_ + 7) & ~size_t{7}; }
  size_t pos() const { return pos_; }
  bool overrun() const { return pos_ > n_ * 8; }

 private:
  const uint8_t* p_;
  size_t n_;
  size_t pos_ = 0;
};

// Huffman is a canonical prefix code as a lookup table indexed by the next
// `bits` input bits; each entry is symbol << 4 | code length, 0 = no code.
struct Huffman {
  std::vector<uint32_t> table;
  int bits = 0;

  // build fails on an over-subscribed set of lengths. An incomplete code is
  // accepted; hitting one of its unused entries is an invalid symbol.
  bool build(const uint8_t* lens, int count) {
    std::array<int, kMaxCodeBits + 1> perLen{};
    for (int i = 0; i < count; ++i) ++perLen[lens[i]];
    perLen[0] = 0;
    bits = 0;
    for (int l = 1; l <= kMaxCodeBits; ++l) {
      if (perLen[l] != 0) bits = l;
    }
    if (bits == 0) bits = 1;  // no codes at all: every lookup is invalid
    int left = 1;
    std::array<uint32_t, kMaxCodeBits + 2> next{};
    uint32_t code = 0;
    for (int l = 1; l <= kMaxCodeBits; ++l) {
      left = left * 2 - perLen[l];
      if (left < 0) return false;
      code = (code + static_cast<uint32_t>(perLen[l - 1])) << 1;
      next[l] = code;
    }
    table.assign(size_t{1} << bits, 0);
    for (int sym = 0; sym < count; ++sym) {
      const int len = lens[sym];
      if (len == 0) continue;
      const uint32_t c = next[len]++;
      uint32_t rev = 0;
      for (int i = 0; i < len; ++i) rev |= ((c >> i) & 1u) << (len - 1 - i);
      const uint32_t entry = (static_cast<uint32_t>(sym) << 4) | static_cast<uint32_t>(len);
      for (size_t i = rev; i < table.size(); i += size_t{1} << len) table[i] = entry;
    }
    return true;
  }

  // decode returns the next symbol, or -1 for an unused code.
  int decode(BitReader& in) const {
    const uint32_t e = table[in.peek(bits)];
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
    in_.skip(static_cast<int>(len * 8));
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
