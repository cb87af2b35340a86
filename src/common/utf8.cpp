/*
 * Decodes UTF-8 by taking the length from the lead byte, gathering six bits from each continuation
 * byte and checking the result's range; CountRunes steps through text by the sizes this yields.
 */
#include "common/utf8.h"

namespace kestrane::common {

DecodedRune DecodeRune(std::string_view text, std::size_t pos) {
  constexpr DecodedRune kInvalid{kReplacementChar, 1, false};
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char b0 = byte(pos);
  if (b0 < 0x80) return {b0, 1, true};

  std::size_t len;
  char32_t rune;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, rune = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, rune = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, rune = b0 & 0x07, min = 0x10000;
  } else {
    return kInvalid;
  }
  if (pos + len > text.size()) return kInvalid;
  for (std::size_t k = 1; k < len; k++) {
    // E2 82 AC gathers 0x2, 0x82, then 0x20AC.
    if ((byte(pos + k) & 0xC0) != 0x80) return kInvalid;
    rune = (rune << 6) | (byte(pos + k) & 0x3F);
  }
  // `min` rejects overlong forms: C0 80 has a valid shape but yields 0, below 0x80.
  if (rune < min || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return kInvalid;
  return {rune, len, true};
}

std::size_t CountRunes(std::string_view text) {
  std::size_t count = 0;
  // A truncated E2 82 counts as two, one for each byte.
  for (std::size_t pos = 0; pos < text.size(); count++) {
    // ASCII needs no decoding; it is the common case for the texts counted here.
    pos += static_cast<unsigned char>(text[pos]) < 0x80 ? 1 : DecodeRune(text, pos).size;
  }
  return count;
}

}  // namespace kestrane::common
