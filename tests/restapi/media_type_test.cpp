// Media-type parsing, Accept negotiation and path cleaning: the rules that decide 400, 406,
// 415 and routing, as tables.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "restapi/media_type.h"
#include "restapi/router.h"

namespace kestrane::restapi {
namespace {

// Runs tables of inputs through the functions that the dispatch rules rest on. ParseMediaType
// reads one type and gives a reason on failure, NegotiateContentType picks one of the offered
// types for an Accept value, and CleanPath, PathUnescape and Router turn a path into a route id
// with decoded parameters. The functions are called directly with plain strings, so a failing row
// points at a single rule and not at a whole request.
TEST(MediaType, ParsesTypeWithoutParametersOrGivesTheReason) {
  struct Case {
    const char* value;
    std::string expected;  // the type, or the reason
    // Says which side of the result expected is compared with.
    bool ok;
  };
  // The type comes back trimmed and in lower case. A semicolon inside quotes does not end a
  // parameter, and one at the end with nothing after it is allowed. a=1 and A=2 clash because
  // parameter names ignore case.
  const std::vector<Case> cases = {
      {"application/json", "application/json", true},
      {" Application/JSON ; charset=UTF-8", "application/json", true},
      {"text/plain; a=\"x;y\"", "text/plain", true},
      {"text/plain;", "text/plain", true},
      {"", "no media type", false},
      {"garbage", "expected slash after first token", false},
      {"text/", "expected token after slash", false},
      {"text/plain x", "unexpected content after media subtype", false},
      {"text/plain; charset", "invalid media parameter", false},
      {"text/plain; a=1; A=2", "duplicate parameter name", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    auto parsed = ParseMediaType(c.value);
    ASSERT_EQ(parsed.has_value(), c.ok);
    // Only one side of the result exists, so the flag confirmed by the ASSERT above decides which
    // one is read.
    EXPECT_EQ(c.ok ? *parsed : parsed.error().text(), c.expected);
  }
}

TEST(MediaType, NegotiatesByQualityThenSpecificityThenOfferOrder) {
  // Text comes first in the offers, so it wins when nothing else decides.
  const std::vector<std::string> stream = {"text/plain", "application/json"};
  struct Case {
    std::optional<std::string_view> accept;
    std::vector<std::string> offers;
    // Returned when no offer is acceptable or there are no offers, even if Accept does not allow
    // it. With an empty fallback, an empty result therefore means that nothing matched.
    std::string fallback;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, stream, "", "text/plain"},
      {"", stream, "", "text/plain"},
      {std::nullopt, {}, "x/y", "x/y"},
      {"*/*", stream, "", "text/plain"},
      {"application/json", stream, "", "application/json"},
      {"APPLICATION/JSON", stream, "", "application/json"},
      {"application/*", stream, "", "application/json"},
      {"*/*, application/json", stream, "", "application/json"},
      {"text/*;q=0.9, application/json;q=0.8", stream, "", "text/plain"},
      {"text/plain;q=0, application/json;q=0.1", stream, "", "application/json"},
      {"*/*;q=0.5, application/json;charset=utf-8;q=0.5, text/plain;q=0.5", stream, "", "application/json"},
      {"image/png", stream, "", ""},
      {"image/png", {"application/json"}, "application/json", "application/json"},
      {"garbage, ;;", stream, "", ""},
      {"text/plain;q=abc", stream, "", ""},
      // A quality is a decimal number as C++ reads one: exponents and a bare fraction count, a
      // plus sign, hexadecimal and what underflows to zero do not; a denormal is above zero.
      {"text/plain;q=5e-1, application/json;q=0.4", stream, "", "text/plain"},
      {"text/plain;q=.5, application/json;q=0.4", stream, "", "text/plain"},
      {"text/plain;q=+0.5, application/json;q=0.1", stream, "", "application/json"},
      {"text/plain;q=0x1, application/json;q=0.1", stream, "", "application/json"},
      {"text/plain;q=0.5x, application/json;q=0.1", stream, "", "application/json"},
      {"text/plain;q=1e-400, image/png", stream, "", ""},
      {"text/plain;q=1e-310, image/png", stream, "", "text/plain"},
      {"text/plain;q=1e400, image/png", stream, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.accept.value_or("(none)")));
    EXPECT_EQ(NegotiateContentType(c.accept, c.offers, c.fallback), c.expected);
  }
}

TEST(Router, CleansPathsAndDecodesParameters) {
  // A dot-dot at the root has nothing to remove and is dropped. %2e%2e stays as it is, because
  // cleaning does not decode and so does not see a dot segment there.
  const std::vector<std::pair<std::string, std::string>> clean = {
      {"/", "/"},
      {"//tasks", "/tasks"},
      {"/tasks/", "/tasks"},
      {"/a/./b/../c", "/a/c"},
      {"/../tasks", "/tasks"},
      {"/a//b///c/", "/a/b/c"},
      {"/a:b/c", "/a:b/c"},
      {"/%2e%2e/x", "/%2e%2e/x"},
  };
  for (const auto& [in, out] : clean) EXPECT_EQ(CleanPath(in), out) << in;

  EXPECT_EQ(PathUnescape("std%6Fut"), "stdout");
  EXPECT_EQ(PathUnescape("a%2Fb%3a"), "a/b:");
  // A cut or non-hex escape makes the whole text undecodable; the router then falls back to the
  // raw segment, as the lookup below shows.
  EXPECT_EQ(PathUnescape("100%"), std::nullopt);
  EXPECT_EQ(PathUnescape("%zz"), std::nullopt);

  // The literal /proc/{id}/x is added after the route with two parameters, so its win below cannot
  // come from the order of adding.
  Router router;
  router.Add("GET", "/proc/{id}/{stream}", 1);
  router.Add("POST", "/proc/{id}/stop", 2);
  router.Add("GET", "/proc/{id}/x", 3);
  auto stream = router.Lookup("get", "/proc/a%3Ab/std%zz");
  ASSERT_TRUE(stream.has_value());
  EXPECT_EQ(stream->id, 1u);
  ASSERT_EQ(stream->params.size(), 2u);
  EXPECT_EQ(stream->params[0].value, "a:b");
  EXPECT_EQ(stream->params[1].value, "std%zz");          // does not decode: kept as sent
  EXPECT_EQ(router.Lookup("GET", "/proc/1/x")->id, 3u);  // a literal beats a parameter
  // The number of segments has to match; a parameter does not stand for a missing one.
  EXPECT_FALSE(router.Lookup("GET", "/proc/1").has_value());
  // The methods are gathered from both templates that fit the path: GET from {stream} and POST
  // from the literal stop. The extra parentheses keep the macro from splitting its arguments at
  // the comma in the braces.
  EXPECT_EQ(router.OtherMethods("DELETE", "/proc/1/stop"), (std::vector<std::string>{"GET", "POST"}));
}

}  // namespace
}  // namespace kestrane::restapi
