#include "common/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace kestrane::common {
namespace {

TEST(CountRunes, CountsCodePointsAndEachInvalidByteOnce) {
  struct Case {
    std::string text;
    std::size_t runes;
  };
  const Case cases[] = {
      {"", 0},
      {"abc", 3},
      {"\xc3\xa9t\xc3\xa9", 3},   // été: two 2-byte characters
      {"\xe2\x82\xac", 1},        // euro sign: 3 bytes
      {"\xf0\x9f\x98\x80", 1},    // emoji: 4 bytes
      {"\xff\xfe", 2},            // bytes that never start a sequence
      {"\xe2\x82", 2},            // truncated sequence: two invalid bytes
      {"\xc0\xaf", 2},            // overlong form of '/'
      {"\xed\xa0\x80", 3},        // a surrogate
      {"a\xe2\x82\xac\x80z", 4},  // stray continuation byte
  };
  for (const auto& c : cases) EXPECT_EQ(CountRunes(c.text), c.runes) << c.text;
}

TEST(DecodeRune, ReportsInvalidSequencesAsOneByteReplacement) {
  const std::string text = "\xe2\x82\xac\xe2\x82";
  DecodedRune euro = DecodeRune(text, 0);
  EXPECT_TRUE(euro.valid);
  EXPECT_EQ(euro.rune, U'\u20ac');
  EXPECT_EQ(euro.size, 3u);
  DecodedRune truncated = DecodeRune(text, 3);
  EXPECT_FALSE(truncated.valid);
  EXPECT_EQ(truncated.rune, kReplacementChar);
  EXPECT_EQ(truncated.size, 1u);
}

}  // namespace
}  // namespace kestrane::common
