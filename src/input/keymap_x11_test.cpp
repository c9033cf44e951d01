#include "input/keymap_x11.h"

#include <gtest/gtest.h>

namespace tavmir::input {
namespace {

TEST(KeysymForVK, Table) {
  struct Case {
    int64_t vk;
    uint32_t keysym;
  };
  const Case cases[] = {
      {0x41, 'a'},         {0x5A, 'z'},          {0x30, '0'},          {0x39, '9'},
      {0x08, 0xff08},      {0x09, 0xff09},       {0x0D, 0xff0d},       {0x1B, 0xff1b},
      {0x20, ' '},         {0x25, 0xff51},       {0x28, 0xff54},       {0x2E, 0xffff},
      {0x2D, 0xff63},      {0x24, 0xff50},       {0x23, 0xff57},       {0x21, 0xff55},
      {0x10, 0xffe1},      {0xA0, 0xffe1},       {0xA1, 0xffe2},       {0x11, 0xffe3},
      {0xA3, 0xffe4},      {0x12, 0xffe9},       {0xA5, 0xffea},       {0x5B, 0xffeb},
      {0x5C, 0xffec},      {0x5D, 0xff67},       {0x14, 0xffe5},       {0x90, 0xff7f},
      {0x70, 0xffbe},      {0x7B, 0xffc9},       {0x87, 0xffd5},       {0x60, 0xffb0},
      {0x69, 0xffb9},      {0x6A, 0xffaa},       {0x6E, 0xffae},       {0x6F, 0xffaf},
      {0xBA, ';'},         {0xBB, '='},          {0xBC, ','},          {0xBD, '-'},
      {0xBE, '.'},         {0xBF, '/'},          {0xC0, '`'},          {0xDB, '['},
      {0xDC, '\\'},        {0xDD, ']'},          {0xDE, '\''},         {0xAD, 0x1008ff12},
      // The code is 16 bits wide: higher bits are ignored.
      {0x10041, 'a'},
      // No key.
      {0x07, 0},           {0xFF, 0},            {0x100, 0},           {-1, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(KeysymForVK(c.vk), c.keysym) << "vk " << c.vk;
}

TEST(KeysymForCodePoint, LatinOneTabReturnAndUnicode) {
  EXPECT_EQ(KeysymForCodePoint('a'), 0x61u);
  EXPECT_EQ(KeysymForCodePoint(0xE9), 0xE9u);
  EXPECT_EQ(KeysymForCodePoint(0xA0), 0xA0u);
  EXPECT_EQ(KeysymForCodePoint('\t'), 0xff09u);
  EXPECT_EQ(KeysymForCodePoint('\n'), 0xff0du);
  EXPECT_EQ(KeysymForCodePoint(0x3A9), 0x10003A9u);
  EXPECT_EQ(KeysymForCodePoint(0x1F600), 0x101F600u);
}

}  // namespace
}  // namespace tavmir::input
