/*
 * Checks the text conversions against fixed byte strings: a table of good and damaged input for
 * ValidUTF8, then single comparisons for the Latin-1 functions and UpToNul.
 */
#include "clipboard/text.h"

#include <gtest/gtest.h>

#include <string>

namespace tavmir::clipboard {
namespace {

using namespace std::string_literals;

TEST(TextTest, ValidUTF8ReplacesEveryBadByte) {
  struct tc {
    const char* name;
    std::string in, want;
  };
  const std::string fffd = "\xEF\xBF\xBD";
  // The s suffix on the NUL row carries the length along; a plain literal would stop at the NUL.
  const tc cases[] = {
      {"valid text is unchanged", "Привет 😀 ok", "Привет 😀 ok"},
      {"empty", "", ""},
      {"stray continuation byte", "a\x80z", "a" + fffd + "z"},
      {"byte never in UTF-8", "a\xFFz", "a" + fffd + "z"},
      {"overlong two-byte form", "\xC0\xAF", fffd + fffd},
      {"overlong three-byte form", "\xE0\x80\xAF", fffd + fffd + fffd},
      {"encoded surrogate", "\xED\xA0\x80", fffd + fffd + fffd},
      {"above U+10FFFF", "\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
      {"sequence cut at the end", "ok\xF0\x9F\x98", "ok" + fffd + fffd + fffd},
      {"NUL is kept", "a\0b"s, "a\0b"s},
  };
  for (const tc& c : cases) EXPECT_EQ(ValidUTF8(c.in), c.want) << c.name;
}

TEST(TextTest, Latin1BothWaysAndNul) {
  EXPECT_EQ(Latin1ToUTF8("caf\xE9 \xFF"), "café ÿ");
  EXPECT_EQ(UTF8ToLatin1("café ÿ"), "caf\xE9 \xFF");
  // Replacement counts characters, not bytes: the Cyrillic letters are two bytes each with lead D0
  // or D1, above C3, and the emoji is a single four-byte sequence.
  EXPECT_EQ(UTF8ToLatin1("Привет 😀!"), "?????? ?!");
  EXPECT_EQ(UpToNul("ab\0cd"s), "ab");
  EXPECT_EQ(UpToNul("abcd"), "abcd");
  EXPECT_EQ(UpToNul("\0"s), "");
}

}  // namespace
}  // namespace tavmir::clipboard
