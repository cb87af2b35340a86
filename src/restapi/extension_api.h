// ExtensionAPI, the dispatch of the operations document (extensions.json): its routes, each
// served by a handler registered under the operation's id, the document itself at
// /extensions.json, and 404/405/406 answers for its own paths. Requests for any other path
// are left to the task and process API, whose answers stay as they are.
// Filled on one thread at start-up; Dispatch then serves any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "restapi/http_message.h"
#include "restapi/operations.h"
#include "restapi/router.h"

namespace kestrane::restapi {

// What a handler of the operations document is given.
struct ExtensionCall {
  const Request& request;
  std::string_view pathTemplate;  // the route's template, e.g. "/tasks/{id}/events"
  std::vector<PathParam> params;  // percent-decoded

  // The path parameter's value; empty when the route has none of that name.
  [[nodiscard]] std::string_view param(std::string_view name) const;
};

using ExtensionHandler = std::function<Response(const ExtensionCall&)>;

class ExtensionAPI {
 public:
  static constexpr std::string_view kDocumentPath = "/extensions.json";

  // Reads the routes of `document` (an OpenAPI 2.0 text); fails when it is not one. Operations
  // marked "x-refines" (new parameters of a task and process API operation) are not routed.
  [[nodiscard]] static Result<ExtensionAPI> Load(std::string_view document);

  // Registers the handler of the operation `operationId`.
  void Handle(std::string_view operationId, ExtensionHandler handler);

  // "missing handler: <ids>" for every operation of the document without a handler.
  [[nodiscard]] Status Validate() const;

  // The answer when the request's path is the document's or one of its routes' (any method);
  // nothing otherwise.
  [[nodiscard]] std::optional<Response> Dispatch(const Request& request) const;

  // Dispatch's parts, for a dispatch that matches requests itself (one table over more than
  // one document):
  //   Routes: the routes Dispatch matches, in document order; Refinements: the operations
  //     marked "x-refines", which it leaves to the task and process API's path.
  //   RouteIndex: the route of an operation, for ServeRoute.
  //   ServeRoute: 406 when the client takes none of the route's media types, else its handler's
  //     answer given the path parameters matched (no body for HEAD).
  //   ServeDocument: the document at kDocumentPath (405 for a method other than GET and HEAD).
  //   MethodNotAllowed: 405 naming `allowed`.
  [[nodiscard]] std::vector<RouteInfo> Routes() const;
  [[nodiscard]] const std::vector<RouteInfo>& Refinements() const { return refinements_; }
  [[nodiscard]] std::optional<std::size_t> RouteIndex(std::string_view operationId) const;
  [[nodiscard]] Response ServeRoute(std::size_t route, const Request& request, std::vector<PathParam> params) const;
  [[nodiscard]] Response ServeDocument(const Request& request) const;
  [[nodiscard]] static Response MethodNotAllowed(const Request& request, std::vector<std::string> allowed);

  // The route of the operation `operationId`, or nothing when the document has none.
  [[nodiscard]] std::optional<RouteInfo> RouteOf(std::string_view operationId) const;

 private:
  struct Route {
    RouteInfo info;
    ExtensionHandler handler;
  };

  std::string_view document_;
  std::vector<Route> routes_;
  std::vector<RouteInfo> refinements_;
  Router router_;
};

// A JSON answer: the status, Content-Type "application/json" and the body as given.
[[nodiscard]] Response JSONResponse(int status, std::string body);
// An error answer in the operation layer's {"code","message"} form.
[[nodiscard]] Response ErrorAnswer(const Request& request, int status, std::string message);

}  // namespace kestrane::restapi
