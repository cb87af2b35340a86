#include "common/base64.h"

#include <gtest/gtest.h>

#include <string>

#include "test_util.h"

namespace kestrane::common {
namespace {

struct Vector {
  std::string bytes;
  std::string text;
};

// RFC 4648 section 10, plus bytes that need the two characters beyond letters and digits.
const Vector kVectors[] = {
    {"", ""},
    {"f", "Zg=="},
    {"fo", "Zm8="},
    {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="},
    {"fooba", "Zm9vYmE="},
    {"foobar", "Zm9vYmFy"},
    {std::string("\xfb\xff\x00\x3e", 4), "+/8APg=="},
    {std::string("\x00\x00\x00", 3), "AAAA"},
};

TEST(Base64, EncodesStandardAlphabetWithPadding) {
  for (const auto& v : kVectors) EXPECT_EQ(EncodeBase64(v.bytes), v.text) << v.text;
}

TEST(Base64, DecodesWhatItEncodes) {
  for (const auto& v : kVectors) {
    auto bytes = DecodeBase64(v.text);
    ASSERT_OK(bytes);
    EXPECT_EQ(*bytes, v.bytes) << v.text;
  }
  std::string all;
  for (int i = 0; i < 256; i++) all += static_cast<char>(i);
  auto roundTrip = DecodeBase64(EncodeBase64(all));
  ASSERT_OK(roundTrip);
  EXPECT_EQ(*roundTrip, all);
}

TEST(Base64, RefusesAnythingButCanonicalStandardBase64) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"Zg", "illegal base64 data at input byte 2"},          // padding missing
      {"Zm8", "illegal base64 data at input byte 3"},         // padding missing
      {"Zg=", "illegal base64 data at input byte 3"},         // short padding
      {"Zm9vYg", "illegal base64 data at input byte 6"},      // last group short
      {"Zg==Zg==", "illegal base64 data at input byte 2"},    // padding inside the text
      {"Z===", "illegal base64 data at input byte 1"},        // too much padding
      {"Zg=a", "illegal base64 data at input byte 3"},        // data after padding
      {"Zm9v Yg==", "illegal base64 data at input byte 4"},   // white space
      {"Zm9v\nYg==", "illegal base64 data at input byte 4"},  // line break
      {"-_8APg==", "illegal base64 data at input byte 0"},    // URL-safe alphabet
      {"Zh==", "illegal base64 data at input byte 1"},        // unused bits set
      {"Zm9=", "illegal base64 data at input byte 2"},        // unused bits set
  };
  for (const auto& c : cases) {
    auto bytes = DecodeBase64(c.text);
    ASSERT_FALSE(bytes.has_value()) << c.text;
    EXPECT_EQ(bytes.error().message, c.error) << c.text;
  }
}

}  // namespace
}  // namespace kestrane::common
