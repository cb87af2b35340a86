// Media types of the API: parsing a Content-Type header, matching it against a route's
// consumed types, and negotiating an answer's type from an Accept header. Used by the request
// dispatch. Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace kestrane::restapi {

// The media type of a Content-Type value, lower case and without parameters
// ("application/json" for "Application/JSON; charset=utf-8"). The error text is the reason
// ("mime: expected slash after first token").
Result<std::string> ParseMediaType(std::string_view value);

// Whether `mediaType` (as ParseMediaType gives it) is one of `allowed` (compared without case;
// "*/*" allows everything).
bool IsAllowedMediaType(std::string_view mediaType, const std::vector<std::string>& allowed);

// The offer that the Accept header prefers. No header (or a blank one): the first offer, or
// `fallback` when there are none. Otherwise the entries that parse are compared with each
// offer; quality 0 never matches; the highest quality wins, then the more specific entry (one
// with parameters over a plain type, over type/*, over */*), then an exact match, then the
// earlier offer. Nothing matches: `fallback`.
std::string NegotiateContentType(std::optional<std::string_view> accept, const std::vector<std::string>& offers,
                                 std::string_view fallback);

// Whether an answer of `type` suits the Accept header (no header takes anything).
bool AcceptsType(std::optional<std::string_view> accept, const std::string& type);

}  // namespace kestrane::restapi
