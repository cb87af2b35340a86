// Standard base64 (RFC 4648 section 4: alphabet A-Z a-z 0-9 + /, "=" padding), used for
// byte payloads inside JSON texts. Pure; any thread.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace kestrane::common {

// Encodes `bytes`, padding the last group with "=" to a multiple of four characters.
std::string EncodeBase64(std::string_view bytes);

// Decodes canonical standard base64 only: the length is a multiple of four, padding is
// present where due and nowhere else, the unused bits of the last group are zero, and no
// white space or characters of other alphabets appear. The error names the first offending
// input byte.
[[nodiscard]] Result<std::string> DecodeBase64(std::string_view text);

}  // namespace kestrane::common
