/*
 * Checks the two building blocks of JSON output: escaping one text, and writing an object member
 * by member into a string the caller owns. The escaping tests compare exact bytes and then read
 * results back with a separate parser.
 */
#include "models/json_writer.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

namespace kestrane::models {
namespace {

std::string asJSON(std::string_view text, bool escapeHtml = false) {
  std::string out;
  AppendJSONString(out, text, escapeHtml);
  return out;
}

TEST(AppendJSONString, EscapesWhatJSONRequires) {
  struct Case {
    std::string text;
    std::string json;
  };
  // The control-character case passes its length because it starts with a NUL, which would end a
  // plain C string at once. In the last case each bad byte gets its own replacement character, so
  // the cut-off pair e2 82 yields two.
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"quote \" backslash \\ slash /", R"("quote \" backslash \\ slash /")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x00\x01\x08\x0c\x1f\x7f", 6), "\"\\u0000\\u0001\\u0008\\u000c\\u001f\x7f\""},
      {"<b> & </b>", R"("<b> & </b>")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"line\xe2\x80\xa8para\xe2\x80\xa9", R"("line\u2028para\u2029")"},
      {"bad \xff byte, truncated \xe2\x82", "\"bad \xef\xbf\xbd byte, truncated \xef\xbf\xbd\xef\xbf\xbd\""},
  };
  for (const auto& c : cases) EXPECT_EQ(asJSON(c.text), c.json) << c.text;
  EXPECT_EQ(asJSON("<b> & </b>", /*escapeHtml=*/true), R"("\u003cb\u003e \u0026 \u003c/b\u003e")");
}

TEST(AppendJSONString, AlwaysProducesJSONThatReadsBack) {
  std::string everyByte;
  for (int i = 0; i < 256; i++) everyByte += static_cast<char>(i);
  // This text is valid UTF-8 and must come back unchanged. The 256 raw bytes are not, so for them
  // the test asks merely for a readable string.
  const std::string valid = "a\"\\\n\x01\xc3\xa9\xe2\x80\xa8z";
  auto parsedValid = nlohmann::json::parse(asJSON(valid));
  EXPECT_EQ(parsedValid.get<std::string>(), valid);
  nlohmann::json parsedEveryByte;
  EXPECT_NO_THROW(parsedEveryByte = nlohmann::json::parse(asJSON(everyByte)));
  EXPECT_TRUE(parsedEveryByte.is_string());
}

TEST(JSONObjectWriter, SeparatesMembersAndNestsObjects) {
  std::string out;
  JSONObjectWriter object(out);
  object.Int("n", -3);
  object.Null("z");
  object.StringList("l", {});
  // The pairs go in as b, a and come out sorted by key.
  object.StringMap("m", {{"b", "2"}, {"a", "1"}});
  object.Base64("b", "hi");
  object.IntOrNull("i", std::nullopt);
  object.StringOrNull("s", std::string("x"));
  object.Finish();
  EXPECT_EQ(out, R"({"n":-3,"z":null,"l":[],"m":{"a":"1","b":"2"},"b":"aGk=","i":null,"s":"x"})");
}

}  // namespace
}  // namespace kestrane::models
