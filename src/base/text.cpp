/*
 * Decodes, re-encodes, folds, escapes and trims text, with DecodeRune as the strict decoder
 * beneath the two character walks. FoldCase and Quote advance by the length it reports, and step
 * over a single byte themselves when that length is 0. FoldCase sends each decoded value through
 * lowerRune and AppendRune, so its output is rebuilt, while Quote copies the original bytes of a
 * visible character. CutUTF8 and NormalizeFingerprint look at bytes only and never decode.
 */
#include "base/text.h"

#include <algorithm>

#include "base/format.h"

namespace tavmir::base {

// Callers must test n, not the result: a NUL byte also returns 0, but with n = 1.
uint32_t DecodeRune(std::string_view s, size_t i, size_t& n) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  n = 0;
  if (i >= s.size()) return 0;
  unsigned char c = b(0);
  if (c < 0x80) {
    n = 1;
    return c;
  }
  // A continuation byte (0x80 to 0xBF) or a lead of 0xF8 and above gets len 0. The size test must
  // come before the loop, which reads s[i + 1] up to s[i + len - 1] unchecked.
  size_t len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
  if (len == 0 || i + len > s.size()) return 0;
  // The shift leaves the lead byte's payload bits: 0x1F, 0x0F or 0x07 for len 2, 3 or 4. E2 82 AC
  // gives 2, then 0x82, then 0x20AC.
  uint32_t r = c & (0x7F >> len);
  for (size_t k = 1; k < len; k++) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    r = r << 6 | (b(k) & 0x3F);
  }
  // Indexed by len, the smallest value that needs that many bytes. C0 80 decodes to 0, below 0x80,
  // and is refused as overlong.
  static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (r < kMin[len] || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  n = len;
  return r;
}

// Inverse of DecodeRune for valid code points, 0x20AC becoming E2 82 AC. The range of r is the
// caller's duty; nothing is checked here.
void AppendRune(std::string& out, uint32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

namespace {

// lowerRune is the simple lower-case mapping of the Latin, Greek, Cyrillic
// and Armenian letters (the scripts file names on a host mostly use); every
// other code point maps to itself.
uint32_t lowerRune(uint32_t r) {
  // For blocks where upper and lower case alternate: evenUpper takes 0x100 to 0x101 and leaves
  // 0x101 alone, oddUpper takes 0x139 to 0x13A.
  auto evenUpper = [](uint32_t c) { return c % 2 == 0 ? c + 1 : c; };
  auto oddUpper = [](uint32_t c) { return c % 2 == 1 ? c + 1 : c; };
  if (r < 0x80) return r >= 'A' && r <= 'Z' ? r + 32 : r;
  if (r >= 0xC0 && r <= 0xDE) return r == 0xD7 ? r : r + 32;
  if (r >= 0x100 && r <= 0x17F) {
    // The exceptions must precede the parity rules: evenUpper would turn 0x130 into 0x131 and
    // 0x138 into 0x139.
    if (r == 0x130) return 0x69;
    if (r == 0x178) return 0xFF;
    if (r == 0x138 || r == 0x149 || r == 0x17F) return r;
    if ((r >= 0x139 && r <= 0x148) || (r >= 0x179 && r <= 0x17E)) return oddUpper(r);
    return evenUpper(r);
  }
  if (r == 0x386) return 0x3AC;
  if (r >= 0x388 && r <= 0x38A) return r + 37;
  if (r == 0x38C) return 0x3CC;
  if (r == 0x38E || r == 0x38F) return r + 63;
  if ((r >= 0x391 && r <= 0x3A1) || (r >= 0x3A3 && r <= 0x3AB)) return r + 32;
  if (r >= 0x400 && r <= 0x40F) return r + 80;
  if (r >= 0x410 && r <= 0x42F) return r + 32;
  if ((r >= 0x460 && r <= 0x481) || (r >= 0x48A && r <= 0x4BF) || (r >= 0x4D0 && r <= 0x52F)) return evenUpper(r);
  // The partner of 0x4C0 lies at the far end of the run; the pairs between them start on odd
  // values.
  if (r == 0x4C0) return 0x4CF;
  if (r >= 0x4C1 && r <= 0x4CE) return oddUpper(r);
  if (r >= 0x531 && r <= 0x556) return r + 48;
  if (r == 0x1E9E) return 0xDF;
  if ((r >= 0x1E00 && r <= 0x1E95) || (r >= 0x1EA0 && r <= 0x1EFF)) return evenUpper(r);
  if (r >= 0xFF21 && r <= 0xFF3A) return r + 32;
  return r;
}

bool invisible(uint32_t r) {
  return (r >= 0x80 && r <= 0x9F) || r == 0xAD || (r >= 0x200B && r <= 0x200F) || (r >= 0x2028 && r <= 0x202E) ||
         (r >= 0x2060 && r <= 0x206F) || r == 0xFEFF;
}

}  // namespace

std::string FoldCase(std::string_view s) {
  bool ascii = std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (ascii || c < 0x80) {
      out += static_cast<char>(lowerRune(c));
      i++;
      continue;
    }
    size_t n = 0;
    uint32_t r = DecodeRune(s, i, n);
    // Each undecodable byte yields its own U+FFFD, so a cut-short E2 82 becomes two. One byte can
    // thus grow to three, and the reserve above is only an estimate.
    if (n == 0) {
      AppendRune(out, kReplacementRune);
      i++;
      continue;
    }
    AppendRune(out, lowerRune(r));
    i += n;
  }
  return out;
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    const char* esc = nullptr;
    switch (c) {
      case '"': esc = "\\\""; break;
      case '\\': esc = "\\\\"; break;
      case '\a': esc = "\\a"; break;
      case '\b': esc = "\\b"; break;
      case '\f': esc = "\\f"; break;
      case '\n': esc = "\\n"; break;
      case '\r': esc = "\\r"; break;
      case '\t': esc = "\\t"; break;
      case '\v': esc = "\\v"; break;
      default: break;
    }
    if (esc != nullptr) {
      out += esc;
      i++;
      continue;
    }
    if (c < 0x20 || c == 0x7f) {
      out += Sprintf("\\x%02x", c);
      i++;
      continue;
    }
    size_t n = 0;
    uint32_t r = DecodeRune(s, i, n);
    if (n == 0) {
      out += Sprintf("\\x%02x", c);
      i++;
      continue;
    }
    if (invisible(r)) {
      // Four digits are enough, since the highest value invisible accepts is 0xFEFF.
      out += Sprintf("\\u%04x", static_cast<unsigned>(r));
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
  return out;
}

std::string_view CutUTF8(std::string_view s, size_t max) {
  if (s.size() <= max) return s;
  // s[max] is the first byte left out: when it continues a sequence, that
  // sequence began before max and is dropped whole (at most three steps
  // back, so a run of stray bytes is not walked through).
  size_t cut = max;
  // With 61 E2 82 AC and max 2, s[2] is a continuation byte, so cut moves to 1 and only 61
  // remains.
  for (int k = 0; k < 3 && cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80; k++) cut--;
  // Still on a continuation byte after the walk means no lead byte was found near enough, so
  // nothing whole can be saved and the cut returns to max.
  if ((static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) cut = max;
  return s.substr(0, cut);
}

std::string NormalizeFingerprint(std::string_view fp) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!fp.empty() && space(fp.front())) fp.remove_prefix(1);
  while (!fp.empty() && space(fp.back())) fp.remove_suffix(1);
  std::string out;
  out.reserve(fp.size());
  for (char c : fp) {
    // Inside the text only ':' and the space are dropped; an inner tab or line break stays, as
    // does any other character.
    if (c == ':' || c == ' ') continue;
    out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return out;
}

}  // namespace tavmir::base
