/*
 * Serves the operations that an API document describes, each through a handler registered under
 * its operation id. Load parses the document, sets the refining operations aside and gives the
 * router the rest, using positions in routes_ as route ids. Handlers are then attached with
 * Handle, and Validate reports the routes still without one. Dispatch cleans the path, then tries
 * the document itself, a matching route and finally the other methods of that path.
 */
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

// An unknown name and a parameter with an empty value both give an empty view, so callers cannot
// tell them apart here.
std::string_view ExtensionCall::param(std::string_view name) const {
  for (const PathParam& p : params) {
    if (p.name == name) return p.value;
  }
  return {};
}

namespace {

// The operations marked "x-refines": new parameters of an operation of the task and process API,
// on its own path. The service's dispatch (handlers/dispatch.h) tries them before that API's
// operation, so Dispatch does not route them: the path stays the task and process API's.
std::set<std::pair<std::string, std::string>> refiningOperations(std::string_view document) {
  std::set<std::pair<std::string, std::string>> out;
  // Parsing without exceptions gives a discarded value on bad input, which fails the is_object
  // test below and leaves the set empty.
  const nlohmann::json doc = nlohmann::json::parse(document, nullptr, false);
  if (!doc.is_object() || !doc.contains("paths") || !doc["paths"].is_object()) return out;
  for (const auto& [path, item] : doc["paths"].items()) {
    if (!item.is_object()) continue;
    for (const auto& [method, operation] : item.items()) {
      if (operation.is_object() && operation.contains("x-refines")) {
        std::string upper = method;
        // The keys are raised to upper case, "get" to "GET", because Load looks the pairs up by
        // the method of a RouteInfo.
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
    if (refinements.contains({info.method, info.path})) {
      api.refinements_.push_back(std::move(info));
      continue;
    }
    // The id is the index the route is about to get, so this must run before the push_back; the
    // first route gets 0. ServeRoute uses the id to index routes_, so entries must not be
    // reordered or removed afterwards.
    api.router_.Add(info.method, info.path, api.routes_.size());
    api.routes_.push_back(Route{std::move(info), nullptr});
  }
  return api;
}

void ExtensionAPI::Handle(std::string_view operationId, ExtensionHandler handler) {
  for (Route& route : routes_) {
    // The search goes on after a match, so the handler is copied rather than moved. An id that
    // matches no route is ignored without an error.
    if (route.info.operationId == operationId) route.handler = handler;
  }
}

// Must succeed before requests are dispatched, because ServeRoute calls the handler without
// testing it. Missing ids are listed in route order, such as "missing handler: a, b".
Status ExtensionAPI::Validate() const {
  std::string missing;
  for (const Route& route : routes_) {
    if (route.handler) continue;
    missing += (missing.empty() ? "" : ", ") + route.info.operationId;
  }
  if (missing.empty()) return {};
  return Fail("missing handler: {}", missing);
}

// Searches only the routed operations, so the id of a refining operation gives nothing.
std::optional<RouteInfo> ExtensionAPI::RouteOf(std::string_view operationId) const {
  for (const Route& route : routes_) {
    if (route.info.operationId == operationId) return route.info;
  }
  return std::nullopt;
}

std::optional<Response> ExtensionAPI::Dispatch(const Request& request) const {
  const std::string cleaned = CleanPath(EscapedPath(request.target));
  if (cleaned == kDocumentPath) return ServeDocument(request);
  if (auto match = router_.Lookup(request.method, cleaned))
    return ServeRoute(match->id, request, std::move(match->params));
  // Reached only when no route fits the method, so a path known under other methods answers 405
  // with those methods.
  if (auto others = router_.OtherMethods(request.method, cleaned); !others.empty()) {
    return MethodNotAllowed(request, std::move(others));
  }
  // Leaves the request to the caller, as neither the document nor a route under any method has
  // this path.
  return std::nullopt;
}

std::vector<RouteInfo> ExtensionAPI::Routes() const {
  std::vector<RouteInfo> out;
  for (const Route& route : routes_) out.push_back(route.info);
  return out;
}

// The index is the same number the router holds as the route's id.
std::optional<std::size_t> ExtensionAPI::RouteIndex(std::string_view operationId) const {
  for (std::size_t i = 0; i < routes_.size(); i++) {
    if (routes_[i].info.operationId == operationId) return i;
  }
  return std::nullopt;
}

Response ExtensionAPI::ServeDocument(const Request& request) const {
  // HEAD is let through and built like GET, then loses its body below.
  if (request.method != "GET" && request.method != "HEAD") return MethodNotAllowed(request, {"GET"});
  return WithoutBodyForHead(request, JSONResponse(200, std::string(document_)));
}

Response ExtensionAPI::ServeRoute(std::size_t route, const Request& request, std::vector<PathParam> params) const {
  const Route& served = routes_[route];
  Response response;
  // An empty result means that none of the produced types suits the Accept header; the 406 is
  // settled before the handler runs, so a refused request has no effects.
  if (NegotiateContentType(request.header("Accept"), served.info.produces, "").empty()) {
    const APIError error = APIError::Coded(406, fmt::format("unsupported media type requested, only {} are available",
                                                            common::FormatList(served.info.produces)));
    ServeError(request, &error, response);
    return response;
  }
  return WithoutBodyForHead(request, served.handler(ExtensionCall{request, served.info.path, std::move(params)}));
}

Response ExtensionAPI::MethodNotAllowed(const Request& request, std::vector<std::string> allowed) {
  Response response;
  const APIError error = APIError::MethodNotAllowed(request.method, std::move(allowed));
  ServeError(request, &error, response);
  return response;
}

Response JSONResponse(int status, std::string body) {
  Response response;
  response.status = status;
  SetHeader(response, "Content-Type", "application/json");
  response.body = std::move(body);
  return response;
}

// The status also becomes the code in the body, and ServeError sends 422 in place of a status of
// 600 or above.
Response ErrorAnswer(const Request& request, int status, std::string message) {
  Response response;
  const APIError error = APIError::Coded(status, std::move(message));
  ServeError(request, &error, response);
  return response;
}

}  // namespace kestrane::restapi
