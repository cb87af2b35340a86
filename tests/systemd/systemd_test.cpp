// systemd's notations as the service and the stand-ins read and write them: time spans,
// environment files and "$" expansion, unit names and object paths.
#include <systemd/sd-bus.h>

#include <gtest/gtest.h>

#include "systemd/environment.h"
#include "systemd/time_span.h"
#include "systemd/unit_name.h"
#include "test_util.h"

namespace kestrane {
namespace {

using systemd::kInfinityUsec;

// Results are in microseconds. A number without a unit counts as seconds, and parts add up: 1h30
// is 3600 s plus 30 s, so 3,630,000,000. Digits below a microsecond are cut off, not rounded:
// 1.9999999s gives 1,999,999. Upper-case M is a month, a twelfth of a 365.25-day year, while
// lower-case m is a minute.
TEST(TimeSpan, ParsesWhatSystemdAccepts) {
  struct Case {
    const char* in;
    std::uint64_t usec;
  } cases[] = {
      {"20m0s", 1'200'000'000},
      {"15s", 15'000'000},
      {"1.5ms", 1500},
      {"1ms", 1000},
      {"1h0m0s", 3'600'000'000},
      {"24h0m0s", 86'400'000'000},
      {"1m30s", 90'000'000},
      {"1.25s", 1'250'000},
      {"infinity", kInfinityUsec},
      {"infinity ", kInfinityUsec},
      {" 5", 5'000'000},
      {"0", 0},
      {"1h 2min", 3'720'000'000},
      {"1h30", 3'630'000'000},
      {"5s3ms", 5'003'000},
      {"1.5 s", 1'500'000},
      {".5s", 500'000},
      {"+5", 5'000'000},
      {"1.9999999s", 1'999'999},
      {"1.5us", 1},
      {"0.5us", 0},
      {"1M", 2'629'800'000'000},
      {"1y", 31'557'600'000'000},
      {"2 weeks", 1'209'600'000'000},
      {"3 days 1 hour", 262'800'000'000},
      {"10msec", 10'000},
      {"7\xc2\xb5s", 7},
  };
  for (const auto& c : cases) {
    auto usec = systemd::ParseTimeSpanUsec(c.in);
    ASSERT_OK(usec);
    EXPECT_EQ(*usec, c.usec) << c.in;
  }
}

// One bad part spoils the whole text, as in 1 2x, whose first part is valid. A minus sign is
// refused even before zero, a point needs digits after it, and numbers too large for the range are
// errors instead of wrapping round or becoming infinity.
TEST(TimeSpan, RefusesWhatSystemdRefuses) {
  for (const char* in : {"", " ", "-1", "-0", "500ns", "1e3", "0x10", "1,5s", "5.", "INFINITY", "infinity5", "abc",
                         "5mins", "3.s", "12.34.56", "99999999999999999999", "18446744073709551615us", "1 2x"}) {
    EXPECT_FALSE(systemd::ParseTimeSpanUsec(in).has_value()) << '"' << in << '"';
  }
}

TEST(EnvironmentFile, ReadsSystemdSyntax) {
  using V = std::vector<std::string>;
  // Each result is a NAME=value string with quotes and escapes resolved. Inside double quotes the
  // backslash goes only before certain characters: \$ becomes $, but \q stays. Quoted pieces are
  // joined and the blank between them is dropped, so 'it''s' "x" gives itsx.
  struct Case {
    std::string in;
    V out;
  } cases[] = {
      // What the service writes: NAME="value" with backslash and double quote escaped.
      {"A=\"x\\\"y\\\\z\"\n", {"A=x\"y\\z"}},
      {"B=\"a b\"\nC=\"\"\n", {"B=a b", "C="}},
      {"M=\"two\nlines\"\n", {"M=two\nlines"}},
      {"D=\"$HOME ${X} `x` \\$ \\` \\q\"", {"D=$HOME ${X} `x` $ ` \\q"}},
      // Unquoted values: blanks around dropped, backslash keeps the next character.
      {"  K = v a l  \nL=a\\ \\\"b\n", {"K=v a l", "L=a \"b"}},
      {"J=one\\\ntwo\n", {"J=onetwo"}},
      {"S='it''s' \"x\"\nT='a\\b'\n", {"S=itsx", "T=a\\b"}},
      // Comments, blank lines, lines without "=", invalid names; the last assignment wins.
      {"# c=1\n; d=2\n\nnovalue\n1X=3\nA-B=4\nE=1\nE=2\r\n", {"E=2"}},
      {"U=\"unterminated", {"U=unterminated"}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(systemd::ParseEnvironmentFile(c.in), c.out) << c.in;
}

TEST(EnvironmentExpansion, ExpandsArgumentsAsSystemdDoes) {
  using V = std::vector<std::string>;
  // The values hold blanks, a dollar sign, nothing and quotes, so that splitting and repeated
  // expansion would show.
  const V env{"FOO=foo value", "X=a b$c", "EMPTY=", "Q='q1 q2' q3"};
  // A whole argument $NAME is split into words, respecting quotes: $Q gives q1 q2 and q3, and an
  // unset or empty variable gives no argument at all. ${NAME} stays within its argument, even when
  // empty. $$ becomes one $, and the result is not expanded again: $${X} ends as ${X}.
  struct Case {
    V in, out;
  } cases[] = {
      {{"$FOO"}, {"foo", "value"}},
      {{"$Q"}, {"q1 q2", "q3"}},
      {{"a", "$UNSET", "$EMPTY", "$", "b"}, {"a", "b"}},
      {{"$FOO.txt"}, {}},
      {{"a${FOO}b", "${X}", "${UNSET}"}, {"afoo valueb", "a b$c", ""}},
      {{"a$FOO", "x$$y", "$$FOO", "$${X}", "-$"}, {"a$FOO", "x$y", "$FOO", "${X}", "-$"}},
      {{"${FOO:-x}", "${FOO", "$$$$", "a$$b$$"}, {"${FOO:-x}", "${FOO", "$$", "a$b$"}},
      {{"/bin/echo", ""}, {"/bin/echo", ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(systemd::ExpandArgv(c.in, env), c.out) << c.in.front();
}

TEST(UnitName, ValidatesManglesAndEncodes) {
  EXPECT_EQ(systemd::UnitType("run-orvex-task-40.service"), "service");
  EXPECT_EQ(systemd::UnitType("a@b.scope"), "scope");
  // In turn: empty, no dot, nothing before the dot, an unknown type, a blank, two @ signs, and
  // nothing before the @.
  for (const char* bad : {"", "service", ".service", "a.unknown", "a b.service", "a@b@c.service", "@a.service"}) {
    EXPECT_FALSE(systemd::UnitType(bad)) << bad;
  }
  EXPECT_EQ(systemd::MangleServiceName("try-a-1"), "try-a-1.service");
  EXPECT_EQ(systemd::MangleServiceName("x.scope"), "x.scope");
  // The blank is escaped as \x20 and the slash becomes a hyphen; the suffix is added because the
  // name has no unit type.
  EXPECT_EQ(systemd::MangleServiceName("a b/c"), "a\\x20b-c.service");
  for (const char* name : {"try-a-1.service", "1abc.service", "a_b@c:d\\e.service", "", "x"}) {
    char* expected = nullptr;
    // The expected path comes from libsystemd's own encoder, which allocates the string and leaves
    // freeing it to the caller.
    ASSERT_GE(sd_bus_path_encode("/org/freedesktop/systemd1/unit", name, &expected), 0);
    EXPECT_EQ(systemd::UnitObjectPath(name), expected) << name;
    std::free(expected);
  }
}

}  // namespace
}  // namespace kestrane
