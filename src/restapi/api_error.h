// The errors of the operation layer (routing, media types, parameter binding) and the standard
// error writer `ServeError` that turns one into an answer with a {"code","message"} body.
// Used by the request dispatch and the parameter records. Plain values; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "models/validation.h"
#include "restapi/http_message.h"

namespace kestrane::restapi {

struct APIError {
  enum class Kind {
    kCoded,             // an error with a code: an HTTP status, or a validation code of 600 and above
    kMethodNotAllowed,  // code 405 with the methods that the path does allow
    kComposite,         // code 422 "validation failure list" holding other errors
    kPlain,             // no code: answered 500 with its text
  };

  Kind kind = Kind::kPlain;
  int code = 0;
  std::string message;
  std::vector<std::string> allowed;  // kMethodNotAllowed
  std::vector<APIError> members;     // kComposite

  static APIError Coded(int code, std::string message);
  // "method %s is not allowed, but [%s] are", the methods joined by ",".
  static APIError MethodNotAllowed(std::string_view method, std::vector<std::string> allowed);
  static APIError Composite(std::vector<APIError> members);
  // A record's validation failures as a composite of coded errors.
  static APIError FromValidation(const models::CompositeError& failures);
  // "parsing %s %s from %q failed, because %s", code 400.
  static APIError ParseError(std::string_view name, std::string_view in, std::string_view value,
                             std::string_view reason);
  static APIError Plain(std::string message);

  bool operator==(const APIError&) const = default;
};

// Composite members replaced by their own members, recursively; other errors stay as they are.
std::vector<APIError> Flatten(const APIError& error);

// The standard error writer: Content-Type "application/json", then by the error (nullptr for
// none): no error, or a composite with nothing in it, 500 "Unknown error"; a composite, its
// first flattened member; method not allowed, 405 with Allow; a coded error, its code as the
// status (422 from 600 up); anything else 500. The body {"code":…,"message":…} escapes <, >
// and & and ends without a newline; a HEAD request gets no body.
void ServeError(const Request& request, const APIError* error, Response& response);

// Sets (replaces) or removes a header of a response being built; names compare without case.
void SetHeader(Response& response, std::string_view name, std::string value);
void DelHeader(Response& response, std::string_view name);

}  // namespace kestrane::restapi
