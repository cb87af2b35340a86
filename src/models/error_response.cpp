/*
 * Converts an error body to and from JSON and checks that its members are present. WriteJSON and
 * ReadErrorResponse do the conversion, and the binary pair merely wraps them. Reading does not
 * call Validate, so a caller who needs the members present has to do that separately.
 */
#include "models/error_response.h"

#include "models/json_reader.h"
#include "models/json_writer.h"

namespace kestrane::models {

std::string WriteJSON(const ErrorResponse& response) {
  std::string out;
  JSONObjectWriter object(out);
  object.IntOrNull("code", response.Code);
  object.StringOrNull("description", response.Description);
  object.StringOrNull("message", response.Message);
  object.Finish();
  return out;
}

Result<ErrorResponse> ReadErrorResponse(std::string_view json, TrailingData trailing) {
  return ReadRecord<ErrorResponse>(json, trailing, [](const MemberReader& reader, ErrorResponse& response) -> Status {
    // The first member that fails to read ends the reading, and its error is the one returned.
    if (Status s = reader.Int("code", response.Code); !s) return s;
    if (Status s = reader.String("description", response.Description); !s) return s;
    return reader.String("message", response.Message);
  });
}

std::optional<CompositeError> Validate(const ErrorResponse& response, const FormatRegistry&) {
  Failures failures;
  // Only presence is tested: a code of 0 or an empty message has a value. All three checks run,
  // whatever the earlier ones found.
  failures.Add(Required("code", "body", response.Code.has_value()));
  failures.Add(Required("description", "body", response.Description.has_value()));
  failures.Add(Required("message", "body", response.Message.has_value()));
  return std::move(failures).Composite();
}

std::optional<CompositeError> ContextValidate(const ErrorResponse&, const FormatRegistry&) { return std::nullopt; }

std::string MarshalBinary(const ErrorResponse* response) { return response ? WriteJSON(*response) : std::string(); }

Status UnmarshalBinary(ErrorResponse& response, std::string_view bytes) {
  // Trailing data is handled by the default, kReject.
  auto read = ReadErrorResponse(bytes);
  if (!read) return std::unexpected(std::move(read.error()));
  response = std::move(*read);
  return {};
}

}  // namespace kestrane::models
