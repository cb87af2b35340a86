#include "restapi/extension_api.h"

#include <algorithm>
#include <cctype>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/text.h"
#include "restapi/api_error.h"
#include "restapi/kestrane_api.h"
#include "restapi/media_type.h"

namespace kestrane::restapi {

std::string_view ExtensionCall::param(std::string_view name) const {
  for (const PathParam& p : params) {
    if (p.name == name) return p.value;
  }
  return {};
}

namespace {

// The operations marked "x-refines": new parameters of an operation of the task and process API,
// on its own path. The service's dispatch serves them (handlers/client_routes.h) before that API,
// so they are documented here but not routed: the path stays the task and process API's.
std::set<std::pair<std::string, std::string>> refiningOperations(std::string_view document) {
  std::set<std::pair<std::string, std::string>> out;
  const nlohmann::json doc = nlohmann::json::parse(document, nullptr, false);
  if (!doc.is_object() || !doc.contains("paths") || !doc["paths"].is_object()) return out;
  for (const auto& [path, item] : doc["paths"].items()) {
    if (!item.is_object()) continue;
    for (const auto& [method, operation] : item.items()) {
      if (operation.is_object() && operation.contains("x-refines")) {
        std::string upper = method;
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        out.emplace(std::move(upper), path);
      }
    }
  }
  return out;
}

}  // namespace

Result<ExtensionAPI> ExtensionAPI::Load(std::string_view document) {
  // The document has no shared responses to inline, so its written form is also the one
  // routing reads.
  auto loaded = LoadDocument(document, document);
  if (!loaded) return std::unexpected(loaded.error());
  ExtensionAPI api;
  api.document_ = document;
  const std::set<std::pair<std::string, std::string>> refinements = refiningOperations(document);
  for (RouteInfo& info : loaded->routes) {
    if (refinements.contains({info.method, info.path})) continue;
    api.router_.Add(info.method, info.path, api.routes_.size());
    api.routes_.push_back(Route{std::move(info), nullptr});
  }
  return api;
}

void ExtensionAPI::Handle(std::string_view operationId, ExtensionHandler handler) {
  for (Route& route : routes_) {
    if (route.info.operationId == operationId) route.handler = handler;
  }
}

Status ExtensionAPI::Validate() const {
  std::string missing;
  for (const Route& route : routes_) {
    if (route.handler) continue;
    missing += (missing.empty() ? "" : ", ") + route.info.operationId;
  }
  if (missing.empty()) return {};
  return Fail("missing handler: {}", missing);
}

std::optional<RouteInfo> ExtensionAPI::RouteOf(std::string_view operationId) const {
  for (const Route& route : routes_) {
    if (route.info.operationId == operationId) return route.info;
  }
  return std::nullopt;
}

std::optional<Response> ExtensionAPI::Dispatch(const Request& request) const {
  const std::string_view escaped = EscapedPath(request.target);
  const std::string cleaned = CleanPath(escaped);
  Response response;
  if (cleaned == kDocumentPath) {
    if (request.method != "GET" && request.method != "HEAD") {
      const APIError error = APIError::MethodNotAllowed(request.method, {"GET"});
      ServeError(request, &error, response);
      return response;
    }
    response = JSONResponse(200, std::string(document_));
  } else if (auto match = router_.Lookup(request.method, cleaned)) {
    const Route& route = routes_[match->id];
    if (NegotiateContentType(request.header("Accept"), route.info.produces, "").empty()) {
      const APIError error = APIError::Coded(406, fmt::format("unsupported media type requested, only {} are available",
                                                              common::FormatList(route.info.produces)));
      ServeError(request, &error, response);
      return response;
    }
    response = route.handler(ExtensionCall{request, route.info.path, std::move(match->params)});
  } else if (auto others = router_.OtherMethods(request.method, cleaned); !others.empty()) {
    const APIError error = APIError::MethodNotAllowed(request.method, std::move(others));
    ServeError(request, &error, response);
    return response;
  } else {
    return std::nullopt;
  }
  if (request.method == "HEAD") response.body.clear();
  return response;
}

Response JSONResponse(int status, std::string body) {
  Response response;
  response.status = status;
  SetHeader(response, "Content-Type", "application/json");
  response.body = std::move(body);
  return response;
}

Response ErrorAnswer(const Request& request, int status, std::string message) {
  Response response;
  const APIError error = APIError::Coded(status, std::move(message));
  ServeError(request, &error, response);
  return response;
}

}  // namespace kestrane::restapi
