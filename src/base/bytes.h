// Byte buffers and the big-endian helpers every wire format uses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavmir {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

// The result only points at the bytes of s, so it must not outlive them; ToBytes makes a copy.
inline ByteView AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
inline std::string_view AsString(ByteView b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}
inline Bytes ToBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

namespace base {

// Reads two bytes at p with no bounds check, so the caller must have verified the length. Working
// byte by byte makes the result independent of host byte order and alignment: 01 02 gives 0x0102.
inline uint16_t GetU16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint32_t GetU32(const uint8_t* p) {
  // Each byte is widened before the shift, since a plain uint8_t would be promoted to signed int
  // and 0x80 << 24 does not fit there.
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}
inline uint64_t GetU64(const uint8_t* p) { return (uint64_t{GetU32(p)} << 32) | GetU32(p + 4); }

inline void PutU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void PutU32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
inline void PutU64(uint8_t* p, uint64_t v) {
  PutU32(p, static_cast<uint32_t>(v >> 32));
  PutU32(p + 4, static_cast<uint32_t>(v));
}

inline void AppendU16(Bytes& b, uint16_t v) {
  uint8_t t[2];
  PutU16(t, v);
  b.insert(b.end(), t, t + 2);
}
inline void AppendU32(Bytes& b, uint32_t v) {
  uint8_t t[4];
  PutU32(t, v);
  b.insert(b.end(), t, t + 4);
}
inline void AppendU64(Bytes& b, uint64_t v) {
  uint8_t t[8];
  PutU64(t, v);
  b.insert(b.end(), t, t + 8);
}
// v must not view b itself, because the insertion may reallocate the buffer being read.
inline void Append(Bytes& b, ByteView v) { b.insert(b.end(), v.begin(), v.end()); }

}  // namespace base
}  // namespace tavmir
