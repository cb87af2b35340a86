/*
 * Converts between bytes and base64 text in groups of 24 bits: three bytes on one side, four
 * characters of six bits on the other. Decoding uses a reverse table built from the encoding
 * alphabet at compile time, so the two directions cannot disagree. Each decoding failure goes
 * through illegalByte, which reports an offset into the input.
 */
#include "common/base64.h"

#include <array>
#include <cstdint>

namespace kestrane::common {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kInvalid = 0xFF;

// "=" is marked invalid too, so the decoder has to handle padding before it looks a character up.
constexpr std::array<std::uint8_t, 256> makeDecodeTable() {
  std::array<std::uint8_t, 256> table{};
  table.fill(kInvalid);
  for (std::uint8_t i = 0; i < 64; i++) table[static_cast<unsigned char>(kAlphabet[i])] = i;
  return table;
}
constexpr auto kDecode = makeDecodeTable();

std::unexpected<Error> illegalByte(std::size_t offset) { return Fail("illegal base64 data at input byte {}", offset); }

}  // namespace

std::string EncodeBase64(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  auto at = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])); };
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t group = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    out += kAlphabet[group >> 18 & 0x3F];
    out += kAlphabet[group >> 12 & 0x3F];
    out += kAlphabet[group >> 6 & 0x3F];
    out += kAlphabet[group & 0x3F];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // Missing bytes count as zero bits. The single byte 0x41 gives the group 0x410000, whose first
    // two sixes are both 16, hence "QQ==".
    const std::uint32_t group = at(i) << 16 | (rest == 2 ? at(i + 1) << 8 : 0);
    out += kAlphabet[group >> 18 & 0x3F];
    out += kAlphabet[group >> 12 & 0x3F];
    out += rest == 2 ? kAlphabet[group >> 6 & 0x3F] : '=';
    out += '=';
  }
  return out;
}

Result<std::string> DecodeBase64(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    if (i + 4 > text.size()) {
      // A short last group: a foreign character in it, or else the end of the text, is the fault.
      std::size_t bad = i;
      while (bad < text.size() && (text[bad] == '=' || kDecode[static_cast<unsigned char>(text[bad])] != kInvalid)) {
        bad++;
      }
      // For "QUJ" the scan runs to the end and reports offset 3; for "Q*J" it stops at 1.
      return illegalByte(bad);
    }
    const bool last = i + 4 == text.size();
    std::uint32_t group = 0;
    int padding = 0;
    for (std::size_t k = 0; k < 4; k++) {
      const char c = text[i + k];
      if (c == '=' && last && k >= 2) {
        // "=" may only end the text: "xx==" or "xxx=".
        if (k == 2 && text[i + 3] != '=') return illegalByte(i + 3);
        padding++;
        // Padding still shifts, so the real digits sit where they would in a full group and the
        // byte extraction below needs no special case.
        group <<= 6;
        continue;
      }
      const std::uint8_t value = kDecode[static_cast<unsigned char>(c)];
      if (value == kInvalid || padding > 0) return illegalByte(i + k);
      group = group << 6 | value;
    }
    // Canonical form: the bits that padding leaves over must be zero.
    if ((padding == 1 && (group & 0xFF) != 0) || (padding == 2 && (group & 0xFFFF) != 0)) {
      // Points at the last character before the padding: "QR==" leaves 0x1000 in the low 16 bits
      // and reports offset 1, the "R".
      return illegalByte(i + 3 - padding);
    }
    out += static_cast<char>(group >> 16 & 0xFF);
    if (padding < 2) out += static_cast<char>(group >> 8 & 0xFF);
    if (padding < 1) out += static_cast<char>(group & 0xFF);
  }
  return out;
}

}  // namespace kestrane::common
