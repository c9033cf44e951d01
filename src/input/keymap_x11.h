// The X11 key table: Windows virtual-key codes (what browsers report as
// keyCode, and what viewers send in InputEvent.vk) to X keysyms, and the
// keysym that types a code point. Pure lookups without a display; any
// thread. Private to the X11 injector and its tests.
#pragma once

#include <cstdint>

namespace tavmir::input {

// KeysymForVK returns the keysym of the key a virtual-key code (its low 16
// bits) names, or 0 when the table has none. Letters give their lower-case keysym (the key,
// not a character, so shortcuts such as Ctrl+C work); generic modifier codes
// (Shift 16, Control 17, Alt 18) give the left key, the sided codes
// (160..165) their own side.
uint32_t KeysymForVK(int64_t vk);

// KeysymForCodePoint returns the keysym a spare keycode is given to type c:
// Tab and Return for '\t' and '\n', the Latin-1 keysym (equal to the code
// point) for printable Latin-1, else the Unicode keysym 0x1000000 + c.
uint32_t KeysymForCodePoint(char32_t c);

}  // namespace tavmir::input
