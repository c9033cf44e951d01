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

#include "base/text.h"
#include "input/text.h"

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
    tavmir::base::AppendRune(again, c);
  }
  if (!replaced && again != in) std::abort();
  for (char32_t c : TypedCodePoints(in)) {
    if ((c < 0x20 && c != '\t' && c != '\n') || (c >= 0x7F && c <= 0x9F)) std::abort();
  }
  return 0;
}
