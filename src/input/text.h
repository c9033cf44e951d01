// Text helpers of the injectors: UTF-8 decoding with replacement, and the
// code points a typed text turns into. Portable; any thread.
#pragma once

#include <string_view>
#include <vector>

namespace tavmir::input {

inline constexpr char32_t ReplacementChar = 0xFFFD;

// DecodeUTF8 returns the code points of s. Every byte that does not start a
// complete, shortest-form sequence of a code point up to U+10FFFF (surrogates
// excluded) becomes one U+FFFD, and decoding goes on at the next byte.
std::vector<char32_t> DecodeUTF8(std::string_view s);

// TypedCodePoints is what typing s produces: its code points, with each line
// break (CR LF, CR or LF) as one '\n' and the tab kept; every other control
// character (C0, DEL, C1) is left out, since it has no key that types it.
std::vector<char32_t> TypedCodePoints(std::string_view s);

}  // namespace tavmir::input
