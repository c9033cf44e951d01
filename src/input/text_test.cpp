#include "input/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>


namespace tavmir::input {
namespace {

constexpr char32_t R = ReplacementChar;

TEST(DecodeUTF8, ValidAndInvalidSequences) {
  struct Case {
    const char* name;
    std::string in;
    std::vector<char32_t> want;
  };
  const Case cases[] = {
      {"empty", "", {}},
      {"ascii and two-byte", "a\xc3\xa9", {'a', 0xE9}},
      {"three-byte", "\xe6\x97\xa5", {0x65E5}},
      {"four-byte", "\xf0\x9f\x98\x80", {0x1F600}},
      {"highest code point", "\xf4\x8f\xbf\xbf", {0x10FFFF}},
      {"stray byte", "a\xff" "b", {'a', R, 'b'}},
      {"lone continuation", "\x80", {R}},
      {"cut at the end", "\xe6\x97", {R, R}},
      {"cut before ascii", "\xe6\x97" "A", {R, R, 'A'}},
      {"overlong slash", "\xc0\xaf", {R, R}},
      {"overlong three-byte", "\xe0\x80\xaf", {R, R, R}},
      {"surrogate", "\xed\xa0\x80", {R, R, R}},
      {"above U+10FFFF", "\xf4\x90\x80\x80", {R, R, R, R}},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeUTF8(c.in), c.want) << c.name;
}

TEST(TypedCodePoints, LineBreaksTabsAndControls) {
  // CR LF, CR and LF each give one line break; tab stays; ESC, DEL and the
  // C1 control U+0085 have no key and are left out.
  EXPECT_EQ(TypedCodePoints("a\r\nb\rc\nd\te\x1b\x7f\xc2\x85" "f"),
            (std::vector<char32_t>{'a', '\n', 'b', '\n', 'c', '\n', 'd', '\t', 'e', 'f'}));
  EXPECT_EQ(TypedCodePoints("\r\n\r\n"), (std::vector<char32_t>{'\n', '\n'}));
  EXPECT_EQ(TypedCodePoints("\xff"), (std::vector<char32_t>{R}));
}

}  // namespace
}  // namespace tavmir::input
