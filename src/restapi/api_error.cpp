/*
 * Builds the errors of the operation layer and writes one of them as a JSON answer. The factory
 * functions fill in the kind, code and message, and ServeError later picks the status from the
 * kind. Composites nest, so they are flattened first and only the first leaf is written. Headers
 * go through SetHeader, which keeps at most one entry per name whatever its case.
 */
#include "restapi/api_error.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "common/text.h"
#include "models/json_writer.h"

namespace kestrane::restapi {
namespace {

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char above 127 can be.
bool sameName(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

std::string joined(const std::vector<std::string>& words, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); i++) {
    if (i > 0) out += separator;
    out += words[i];
  }
  return out;
}

// Walks depth first, so leaves keep their order: a composite of A and a composite of B and C gives
// A, B, C. An empty composite adds nothing.
void flattenInto(const APIError& error, std::vector<APIError>& out) {
  if (error.kind != APIError::Kind::kComposite) {
    out.push_back(error);
    return;
  }
  for (const APIError& member : error.members) flattenInto(member, out);
}

void writeErrorBody(const Request& request, int status, int code, std::string_view message, Response& response) {
  response.status = status;
  // Cleared before the HEAD test, so text already in the response does not survive for either kind
  // of request.
  response.body.clear();
  if (request.method == "HEAD") return;
  std::string& out = response.body;
  fmt::format_to(std::back_inserter(out), "{{\"code\":{},\"message\":", code);
  models::AppendJSONString(out, message, /*escapeHtml=*/true);
  out += '}';
}

}  // namespace

APIError APIError::Coded(int code, std::string message) {
  APIError error;
  error.kind = Kind::kCoded;
  error.code = code;
  error.message = std::move(message);
  return error;
}

APIError APIError::MethodNotAllowed(std::string_view method, std::vector<std::string> allowed) {
  APIError error;
  error.kind = Kind::kMethodNotAllowed;
  error.code = 405;
  error.message = fmt::format("method {} is not allowed, but [{}] are", method, joined(allowed, ","));
  // Moved only after the message above has read the list.
  error.allowed = std::move(allowed);
  return error;
}

APIError APIError::Composite(std::vector<APIError> members) {
  APIError error;
  error.kind = Kind::kComposite;
  error.code = models::kCodeCompositeError;
  error.message = "validation failure list";
  error.members = std::move(members);
  return error;
}

APIError APIError::FromValidation(const models::CompositeError& failures) {
  std::vector<APIError> members;
  members.reserve(failures.errors.size());
  // Only code and message are carried over; the member's name and origin survive just as text
  // within the message.
  for (const models::ValidationError& failure : failures.errors)
    members.push_back(Coded(failure.code, failure.message));
  APIError composite = Composite(std::move(members));
  // Replaces the defaults that Composite filled in with the record's own code and message.
  composite.code = failures.code;
  composite.message = failures.message;
  return composite;
}

APIError APIError::ParseError(std::string_view name, std::string_view in, std::string_view value,
                              std::string_view reason) {
  return Coded(400, fmt::format("parsing {} {} from {} failed, because {}", name, in, common::Quote(value), reason));
}

APIError APIError::Plain(std::string message) {
  APIError error;
  error.message = std::move(message);
  return error;
}

std::vector<APIError> Flatten(const APIError& error) {
  std::vector<APIError> out;
  flattenInto(error, out);
  return out;
}

void SetHeader(Response& response, std::string_view name, std::string value) {
  // Removing first drops every entry whose name differs only in case, so setting "content-type"
  // replaces "Content-Type" instead of adding a second header.
  DelHeader(response, name);
  response.headers.push_back(Header{std::string(name), std::move(value)});
}

void DelHeader(Response& response, std::string_view name) {
  std::erase_if(response.headers, [&](const Header& h) { return sameName(h.name, name); });
}

void ServeError(const Request& request, const APIError* error, Response& response) {
  SetHeader(response, "Content-Type", "application/json");
  // Declared outside the branch because error may point into it until the end of the function.
  std::vector<APIError> flat;
  if (error != nullptr && error->kind == APIError::Kind::kComposite) {
    flat = Flatten(*error);
    error = flat.empty() ? nullptr : &flat.front();
  }
  if (error == nullptr) {
    response.status = 500;
    response.body = R"({"code":500,"message":"Unknown error"})";
    return;
  }
  switch (error->kind) {
    case APIError::Kind::kMethodNotAllowed:
      SetHeader(response, "Allow", joined(error->allowed, ","));
      writeErrorBody(request, 405, error->code, error->message, response);
      return;
    case APIError::Kind::kCoded:
      // Codes from 600 up are not HTTP statuses, so 602 is sent with status 422 and keeps 602 in
      // the body, while 406 serves as both.
      writeErrorBody(request, error->code < 600 ? error->code : 422, error->code, error->message, response);
      return;
    case APIError::Kind::kComposite:  // flattened above
    case APIError::Kind::kPlain:
      writeErrorBody(request, 500, 500, error->message, response);
      return;
  }
}

}  // namespace kestrane::restapi
