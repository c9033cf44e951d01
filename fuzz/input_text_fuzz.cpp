// Feeds arbitrary bytes, as a viewer's "text" input event may carry, to the
// UTF-8 decoding of the injectors. Every code point produced must be a valid
// scalar value, there are never more than input bytes, a decoding without
// replacements re-encodes to the input, and typed text keeps no control
// character but tab and line break.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "input/text.h"

namespace {

std::string encode(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavmir::input;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto cps = DecodeUTF8(in);
  if (cps.size() > size) std::abort();
  bool replaced = false;
  std::string again;
  for (char32_t c : cps) {
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) std::abort();
    replaced = replaced || c == ReplacementChar;
    again += encode(c);
  }
  if (!replaced && again != in) std::abort();
  for (char32_t c : TypedCodePoints(in)) {
    if ((c < 0x20 && c != '\t' && c != '\n') || (c >= 0x7F && c <= 0x9F)) std::abort();
  }
  return 0;
}
