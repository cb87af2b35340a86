// UTF-8 decoding for text that may hold invalid bytes: one code point at a time, and
// code-point counting where every invalid byte counts as one. Pure; any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace kestrane::common {

inline constexpr char32_t kReplacementChar = 0xFFFD;

struct DecodedRune {
  char32_t rune;     // kReplacementChar when `valid` is false
  std::size_t size;  // bytes taken: the sequence's length, or 1 for an invalid byte
  bool valid;
};

// Decodes the sequence that starts at text[pos] (pos < text.size()). Overlong forms,
// surrogates, values above U+10FFFF and truncated sequences are invalid.
DecodedRune DecodeRune(std::string_view text, std::size_t pos);

// The number of code points in `text`, each invalid byte counted as one.
std::size_t CountRunes(std::string_view text);

}  // namespace kestrane::common
