// ErrorResponse: the error body that the API's handlers answer with, its JSON form and its
// validation. Plain values; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "models/read_options.h"
#include "models/validation.h"

namespace kestrane::models {

// Handlers set only Message; the other two members then go out as null.
struct ErrorResponse {
  std::optional<std::int64_t> Code;
  std::optional<std::string> Description;
  std::optional<std::string> Message;

  bool operator==(const ErrorResponse&) const = default;
};

// {"code":…,"description":…,"message":…}, absent members as null.
std::string WriteJSON(const ErrorResponse& response);

// Reads an error body from a JSON object, by the rules of ReadTask.
[[nodiscard]] Result<ErrorResponse> ReadErrorResponse(std::string_view json,
                                                      TrailingData trailing = TrailingData::kReject);

// code, description and message, each required, in that order.
[[nodiscard]] std::optional<CompositeError> Validate(const ErrorResponse& response,
                                                     const FormatRegistry& formats = DefaultFormats());
[[nodiscard]] std::optional<CompositeError> ContextValidate(const ErrorResponse& response,
                                                            const FormatRegistry& formats = DefaultFormats());

// The body's JSON text; an empty text for no body.
std::string MarshalBinary(const ErrorResponse* response);
// Reads `bytes` into a fresh body and, only when that succeeds, replaces `response` with it.
[[nodiscard]] Status UnmarshalBinary(ErrorResponse& response, std::string_view bytes);

}  // namespace kestrane::models
