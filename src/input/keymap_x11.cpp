#include "input/keymap_x11.h"

#include <array>

namespace tavmir::input {
namespace {

// Keysym values (X11 keysymdef.h names in the comments).
constexpr uint32_t kBackSpace = 0xff08, kTab = 0xff09, kReturn = 0xff0d, kPause = 0xff13, kScrollLock = 0xff14,
                   kEscape = 0xff1b, kHome = 0xff50, kLeft = 0xff51, kUp = 0xff52, kRight = 0xff53,
                   kDown = 0xff54, kPrior = 0xff55, kNext = 0xff56, kEnd = 0xff57, kSelect = 0xff60,
                   kPrint = 0xff61, kExecute = 0xff62, kInsert = 0xff63, kMenu = 0xff67, kHelp = 0xff6a,
                   kNumLock = 0xff7f, kKPBegin = 0xff9d, kKPMultiply = 0xffaa, kKPAdd = 0xffab,
                   kKPSeparator = 0xffac, kKPSubtract = 0xffad, kKPDecimal = 0xffae, kKPDivide = 0xffaf,
                   kKP0 = 0xffb0, kF1 = 0xffbe, kShiftL = 0xffe1, kShiftR = 0xffe2, kControlL = 0xffe3,
                   kControlR = 0xffe4, kCapsLock = 0xffe5, kAltL = 0xffe9, kAltR = 0xffea, kSuperL = 0xffeb,
                   kSuperR = 0xffec, kDelete = 0xffff;
// XF86 function keys.
constexpr uint32_t kXF86Sleep = 0x1008ff2f, kXF86Back = 0x1008ff26, kXF86Forward = 0x1008ff27,
                   kXF86Refresh = 0x1008ff29, kXF86Stop = 0x1008ff28, kXF86Search = 0x1008ff1b,
                   kXF86Favorites = 0x1008ff30, kXF86HomePage = 0x1008ff18, kXF86AudioMute = 0x1008ff12,
                   kXF86AudioLowerVolume = 0x1008ff11, kXF86AudioRaiseVolume = 0x1008ff13,
                   kXF86AudioNext = 0x1008ff17, kXF86AudioPrev = 0x1008ff16, kXF86AudioStop = 0x1008ff15,
                   kXF86AudioPlay = 0x1008ff14, kXF86Mail = 0x1008ff19;

constexpr std::array<uint32_t, 256> buildTable() {
  std::array<uint32_t, 256> t{};
  t[0x08] = kBackSpace;
  t[0x09] = kTab;
  t[0x0C] = kKPBegin;  // VK_CLEAR: keypad 5 without Num Lock
  t[0x0D] = kReturn;
  t[0x10] = kShiftL;
  t[0x11] = kControlL;
  t[0x12] = kAltL;
  t[0x13] = kPause;
  t[0x14] = kCapsLock;
  t[0x1B] = kEscape;
  t[0x20] = ' ';
  t[0x21] = kPrior;
  t[0x22] = kNext;
  t[0x23] = kEnd;
  t[0x24] = kHome;
  t[0x25] = kLeft;
  t[0x26] = kUp;
  t[0x27] = kRight;
  t[0x28] = kDown;
  t[0x29] = kSelect;
  t[0x2A] = kPrint;
  t[0x2B] = kExecute;
  t[0x2C] = kPrint;  // VK_SNAPSHOT
  t[0x2D] = kInsert;
  t[0x2E] = kDelete;
  t[0x2F] = kHelp;
  for (uint32_t d = 0; d <= 9; ++d) t[0x30 + d] = '0' + d;
  // Codes some browsers give for ';' and '=' (unassigned on Windows).
  t[0x3B] = ';';
  t[0x3D] = '=';
  for (uint32_t l = 0; l < 26; ++l) t[0x41 + l] = 'a' + l;
  t[0x5B] = kSuperL;
  t[0x5C] = kSuperR;
  t[0x5D] = kMenu;
  t[0x5F] = kXF86Sleep;
  for (uint32_t d = 0; d <= 9; ++d) t[0x60 + d] = kKP0 + d;
  t[0x6A] = kKPMultiply;
  t[0x6B] = kKPAdd;
  t[0x6C] = kKPSeparator;
  t[0x6D] = kKPSubtract;
  t[0x6E] = kKPDecimal;
  t[0x6F] = kKPDivide;
  for (uint32_t f = 0; f < 24; ++f) t[0x70 + f] = kF1 + f;  // F1..F24
  t[0x90] = kNumLock;
  t[0x91] = kScrollLock;
  t[0xA0] = kShiftL;
  t[0xA1] = kShiftR;
  t[0xA2] = kControlL;
  t[0xA3] = kControlR;
  t[0xA4] = kAltL;
  t[0xA5] = kAltR;
  t[0xA6] = kXF86Back;
  t[0xA7] = kXF86Forward;
  t[0xA8] = kXF86Refresh;
  t[0xA9] = kXF86Stop;
  t[0xAA] = kXF86Search;
  t[0xAB] = kXF86Favorites;
  t[0xAC] = kXF86HomePage;
  t[0xAD] = kXF86AudioMute;
  t[0xAE] = kXF86AudioLowerVolume;
  t[0xAF] = kXF86AudioRaiseVolume;
  t[0xB0] = kXF86AudioNext;
  t[0xB1] = kXF86AudioPrev;
  t[0xB2] = kXF86AudioStop;
  t[0xB3] = kXF86AudioPlay;
  t[0xB4] = kXF86Mail;
  // Punctuation of the US layout (the OEM codes).
  t[0xBA] = ';';
  t[0xBB] = '=';
  t[0xBC] = ',';
  t[0xBD] = '-';
  t[0xBE] = '.';
  t[0xBF] = '/';
  t[0xC0] = '`';
  t[0xDB] = '[';
  t[0xDC] = '\\';
  t[0xDD] = ']';
  t[0xDE] = '\'';
  t[0xE2] = '<';  // VK_OEM_102: the extra key beside left Shift
  return t;
}

constexpr std::array<uint32_t, 256> kTable = buildTable();

}  // namespace

uint32_t KeysymForVK(int64_t vk) {
  const auto code = static_cast<uint64_t>(vk) & 0xFFFF;  // the code is a 16-bit value
  return code < kTable.size() ? kTable[code] : 0;
}

uint32_t KeysymForCodePoint(char32_t c) {
  if (c == '\t') return kTab;
  if (c == '\n') return kReturn;
  if ((c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xFF)) return c;
  return 0x1000000u + static_cast<uint32_t>(c);
}

}  // namespace tavmir::input
