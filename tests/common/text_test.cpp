/*
 * Compares the small text helpers with exact expected results, mostly from tables of edge cases
 * such as empty input, control bytes and numbers just past the 64-bit limits.
 */
#include "common/text.h"

#include <gtest/gtest.h>

#include <limits>

namespace kestrane::common {
namespace {

TEST(Quote, EscapesQuotesControlsAndInvalidBytes) {
  struct Case {
    std::string in;
    const char* out;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"tab\tnl\ncr\r", R"("tab\tnl\ncr\r")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x7f", R"("\x7f")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"bad\xff", R"("bad\xff")"},
      {"\xc2\x85", R"("\u0085")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.out);
}

TEST(FormatList, JoinsWordsBetweenBrackets) {
  EXPECT_EQ(FormatList({}), "[]");
  EXPECT_EQ(FormatList({"a"}), "[a]");
  EXPECT_EQ(FormatList({"new", "claimed", "processing"}), "[new claimed processing]");
}

// Overflow is not a failure: 9223372036854775808, one past the maximum, parses to the maximum with
// `clamped` set, while the maximum itself leaves it unset.
TEST(ParseInt64, ReadsSignedDecimalsAndClampsOverflow) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    const char* in;
    bool ok;
    std::int64_t value;
    bool clamped;
  } cases[] = {
      {"0", true, 0, false},
      {"-15", true, -15, false},
      {"+7", true, 7, false},
      {"9223372036854775807", true, kMax, false},
      {"-9223372036854775808", true, kMin, false},
      {"9223372036854775808", true, kMax, true},
      {"-99999999999999999999", true, kMin, true},
      {"", false, 0, false},
      {"-", false, 0, false},
      {" 7", false, 0, false},
      {"7\n", false, 0, false},
      {"tmp", false, 0, false},
      {"1e3", false, 0, false},
  };
  for (const auto& c : cases) {
    auto parsed = ParseInt64(c.in);
    ASSERT_EQ(parsed.has_value(), c.ok) << c.in;
    // A failed parse has no value to look at.
    if (!c.ok) continue;
    EXPECT_EQ(parsed->value, c.value) << c.in;
    EXPECT_EQ(parsed->clamped, c.clamped) << c.in;
  }
}

TEST(TrimSpace, RemovesWhiteSpaceAtBothEnds) {
  EXPECT_EQ(TrimSpace("  252\n"), "252");
  EXPECT_EQ(TrimSpace("\t\r\n "), "");
  EXPECT_EQ(TrimSpace("a b"), "a b");
}

}  // namespace
}  // namespace kestrane::common
