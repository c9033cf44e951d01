/*
 * Converts bytes to and from hex, base64 and base32 text. The encoders cannot fail, while the
 * decoders return an error for a bad length or character. Both base64 variants share one encoder
 * and one decoder and differ only in how padding is treated. The base64 decoder and the base32
 * pair collect bits in a small accumulator and emit a unit as soon as enough are there.
 */
#include "base/encoding.h"

#include <array>

namespace tavmir::base {

namespace {
constexpr char kHex[] = "0123456789abcdef";
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kB32[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Builds the reverse lookup, with -1 for characters outside the alphabet. The cast to uint8_t
// matters because char may be signed and would give a negative index.
std::array<int8_t, 256> table(const char* alphabet, size_t n) {
  std::array<int8_t, 256> t{};
  t.fill(-1);
  for (size_t i = 0; i < n; i++) t[static_cast<uint8_t>(alphabet[i])] = static_cast<int8_t>(i);
  return t;
}

// Three bytes become four characters of six bits. A remainder of one byte gives two characters and
// of two bytes three, with zero bits filling the last. For "f", 0x66 becomes 0x660000, whose top
// groups are 25 and 32, giving "Zg".
std::string b64(ByteView b, bool pad) {
  std::string out;
  out.reserve((b.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= b.size(); i += 3) {
    uint32_t v = (uint32_t{b[i]} << 16) | (uint32_t{b[i + 1]} << 8) | b[i + 2];
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
  size_t rest = b.size() - i;
  if (rest == 1) {
    uint32_t v = uint32_t{b[i]} << 16;
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    uint32_t v = (uint32_t{b[i]} << 16) | (uint32_t{b[i + 1]} << 8);
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

// Decodes unpadded base64 text whose length mod 4 is not 1; rejects
// non-zero trailing bits so that every byte string has one encoding.
Result<Bytes> b64Body(std::string_view s) {
  static const auto t = table(kB64, 64);
  if (s.size() % 4 == 1) return MakeError("base64: illegal input length");
  Bytes out;
  out.reserve(s.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    int v = t[static_cast<uint8_t>(c)];
    if (v < 0) return MakeError("base64: illegal character");
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
      // Keeps just the bits not yet emitted, so acc stays small and holds exactly the leftover
      // bits at the end. For "Zh", acc is 1633: 102 is emitted and 1 remains, which is rejected
      // below.
      acc &= (1u << bits) - 1;
    }
  }
  if (acc != 0) return MakeError("base64: illegal trailing bits");
  return out;
}
}  // namespace

std::string HexEncode(ByteView b) {
  std::string out(b.size() * 2, '\0');
  for (size_t i = 0; i < b.size(); i++) {
    out[2 * i] = kHex[b[i] >> 4];
    out[2 * i + 1] = kHex[b[i] & 15];
  }
  return out;
}

Result<Bytes> HexDecode(std::string_view s) {
  if (s.size() % 2 != 0) return MakeError("hex: odd length");
  Bytes out(s.size() / 2);
  for (size_t i = 0; i < out.size(); i++) {
    int hi = hexVal(s[2 * i]), lo = hexVal(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return MakeError("hex: invalid byte");
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

std::string Base64Encode(ByteView b) { return b64(b, true); }
std::string Base64RawEncode(ByteView b) { return b64(b, false); }

// Requires full groups of four and strips at most two "=" from the end. A further "=" reaches
// b64Body and fails as an illegal character.
Result<Bytes> Base64Decode(std::string_view s) {
  if (s.size() % 4 != 0) return MakeError("base64: illegal input length");
  size_t pad = 0;
  while (pad < 2 && pad < s.size() && s[s.size() - 1 - pad] == '=') pad++;
  return b64Body(s.substr(0, s.size() - pad));
}

Result<Bytes> Base64RawDecode(std::string_view s) { return b64Body(s); }

std::string Base32Encode(ByteView b) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (uint8_t c : b) {
    acc = (acc << 8) | c;
    bits += 8;
    // Up to four bits are carried over, so one byte can complete two characters.
    while (bits >= 5) {
      bits -= 5;
      out += kB32[(acc >> bits) & 31];
    }
    acc &= (1u << bits) - 1;
  }
  // Left-over bits are moved up and filled with zeros. For "f", 01100110 gives 12 (M), then 110
  // becomes 11000, which is 24 (Y). No padding is added.
  if (bits > 0) out += kB32[(acc << (5 - bits)) & 31];
  return out;
}

Result<Bytes> Base32Decode(std::string_view s) {
  static const auto t = table(kB32, 32);
  // Whole bytes encode to 2, 4, 5, 7 or 8 characters, so remainders of 1, 3 and 6 cannot come from
  // the encoder.
  switch (s.size() % 8) {
    case 1:
    case 3:
    case 6:
      return MakeError("base32: illegal input length");
    default:
      break;
  }
  Bytes out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    int v = t[static_cast<uint8_t>(c)];
    if (v < 0) return MakeError("base32: illegal character");
    acc = (acc << 5) | static_cast<uint32_t>(v);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  return out;
}

}  // namespace tavmir::base
