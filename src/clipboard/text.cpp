/*
 * Repairs malformed UTF-8 and converts text between UTF-8 and ISO 8859-1. ValidUTF8 and
 * UTF8ToLatin1 walk their input by the length seqLen reports and step one byte where it reports 0,
 * so both loops reach the end on bad input too. UpToNul copies nothing: its result points into the
 * caller's buffer, which must outlive it.
 */
#include "clipboard/text.h"

#include <cstdint>

namespace tavmir::clipboard {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// seqLen returns the length of the well-formed UTF-8 sequence at s[i], or 0.
size_t seqLen(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<uint8_t>(s[i + k]); };
  const size_t left = s.size() - i;
  const uint8_t c = b(0);
  // Tests the bound before reading, so a sequence cut off at the end of s gives 0 and no byte past
  // it is touched.
  auto cont = [&](size_t k) { return k < left && (b(k) & 0xC0) == 0x80; };
  if (c < 0x80) return 1;
  // Starts at C2 because C0 and C1 could only encode values below U+0080, which are overlong.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;   // overlong
    if (c == 0xED && b(1) >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && b(1) < 0x90) return 0;   // overlong
    if (c == 0xF4 && b(1) >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

}  // namespace

std::string ValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const size_t n = seqLen(s, i);
    if (n == 0) {
      out += kReplacement;
      // Skips just the one byte, so a good character after a broken lead survives: E0 41 becomes
      // U+FFFD and "A".
      ++i;
      continue;
    }
    out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

std::string_view UpToNul(std::string_view s) { return s.substr(0, s.find('\0')); }

std::string Latin1ToUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    const auto c = static_cast<uint8_t>(ch);
    if (c < 0x80) {
      out += ch;
    } else {
      // E9 becomes C3 A9: C0 | 3, then 80 | 29.
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::string UTF8ToLatin1(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n = seqLen(s, i);
    if (n == 0) n = 1;
    const auto c = static_cast<uint8_t>(s[i]);
    if (n == 1) {
      out += c < 0x80 ? static_cast<char>(c) : '?';
    } else if (n == 2 && c <= 0xC3) {
      // Leads C2 and C3 span U+0080 to U+00FF, so the result fits one byte: C3 A9 gives (3 << 6) |
      // 29 hex = E9.
      out += static_cast<char>(((c & 0x1F) << 6) | (static_cast<uint8_t>(s[i + 1]) & 0x3F));
    } else {
      out += '?';
    }
    i += n;
  }
  return out;
}

}  // namespace tavmir::clipboard
