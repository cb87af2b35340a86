// KestraneAPI, the assembly record of the REST API: the loaded API document, the eleven
// handler slots, the body readers and writers and the handler table; its Serve builds the
// request dispatch, a pure function from a request to its answer (documentation routes,
// routing, media types, binding, the handler, the answer or the error answer).
// Filled and served on one thread at start-up; the returned dispatch serves any thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "models/validation.h"
#include "restapi/api_error.h"
#include "restapi/http_message.h"
#include "restapi/operations.h"
#include "restapi/router.h"

namespace kestrane::restapi {

// The API document in its two forms, as loaded.
struct Document {
  std::string_view written;       // as written, byte for byte; what clients are given
  std::string title;              // info.title
  std::string basePath;           // "/" when the document has none
  std::vector<RouteInfo> routes;  // every operation of the flattened form, in document order
};

// Reads both forms; fails when either is not a JSON document or the flattened one lacks what
// routing needs.
[[nodiscard]] Result<Document> LoadDocument(std::string_view written, std::string_view flat);

// An operation object: serves one routed request.
using OperationHandler = std::function<Response(const Request&, const MatchedRoute&)>;
// The dispatch: serves every request.
using HTTPHandler = std::function<Response(const Request&)>;
// Wraps an operation object (middleware).
using HandlerBuilder = std::function<OperationHandler(OperationHandler)>;
// Writes an error answer into the response; nullptr for no error.
using ServeErrorFunc = std::function<void(const Request&, const APIError*, Response&)>;

class RoutingContext;

class KestraneAPI {
 public:
  // NewKestraneAPI: default readers and writers, "application/json" as default media types,
  // the standard error writer, and a 501 handler in every slot.
  explicit KestraneAPI(Document document);
  ~KestraneAPI();
  KestraneAPI(const KestraneAPI&) = delete;
  KestraneAPI& operator=(const KestraneAPI&) = delete;

  Consumer JSONConsumer;
  Producer JSONProducer;
  Producer TxtProducer;

  CreateTaskHandlerFunc CreateTaskHandler;
  GetProcessByIDHandlerFunc GetProcessByIDHandler;
  GetProcessesHandlerFunc GetProcessesHandler;
  GetProcessesByTaskIDHandlerFunc GetProcessesByTaskIDHandler;
  GetStreamByProcessIDHandlerFunc GetStreamByProcessIDHandler;
  GetSwaggerSchemaHandlerFunc GetSwaggerSchemaHandler;
  GetTaskByIDHandlerFunc GetTaskByIDHandler;
  GetTasksHandlerFunc GetTasksHandler;
  RetryTaskByIDHandlerFunc RetryTaskByIDHandler;
  StopProcessByIDHandlerFunc StopProcessByIDHandler;
  StopTaskByIDHandlerFunc StopTaskByIDHandler;

  ServeErrorFunc ServeError;

  // "missing registration: <names>" for every unset reader, writer and handler slot, in the
  // order of the record, joined by ", ".
  [[nodiscard]] Status Validate() const;

  // Builds the handler table when it is empty: each operation object keeps the handler that its
  // slot holds now, so handlers are registered before this (or Serve) runs.
  void Init();

  // Builds the handler table (if empty), the router and the documentation page, and returns the
  // dispatch. `builder`, when given, wraps every operation object. The dispatch refers to this
  // record, which must outlive it.
  [[nodiscard]] HTTPHandler Serve(const HandlerBuilder& builder = nullptr);

  // What the dispatch Serve returns does once it has matched a request, for a dispatch that
  // matches requests itself (one table over more than one document). Valid after Serve; each
  // answers HEAD without a body.
  //   ServeDocuments: the API document and its documentation page, by the request's
  //     percent-decoded, cleaned path; nothing for another path.
  //   Routes: the routes, in the order Serve's dispatch tries them (with the base path).
  //   ServeRoute: the operation object of a route (its index in Routes), with the path
  //     parameters matched.
  //   ServeUnrouted: 404 for a path of no route (`allowed` empty), else 405 naming `allowed`.
  [[nodiscard]] std::optional<Response> ServeDocuments(const Request& request, std::string_view decodedCleanPath) const;
  [[nodiscard]] std::vector<RouteInfo> Routes() const;
  [[nodiscard]] Response ServeRoute(std::size_t route, const Request& request, std::vector<PathParam> params) const;
  [[nodiscard]] Response ServeUnrouted(const Request& request, std::string_view escapedPath,
                                       std::vector<std::string> allowed) const;

  // The operation object for a method (any case) and a path template ("/" as the empty path).
  [[nodiscard]] std::optional<OperationHandler> HandlerFor(std::string_view method, std::string_view path);
  // Replaces the operation object of a method and path with `builder`'s wrapping of it.
  void AddMiddlewareFor(std::string_view method, std::string_view path, const HandlerBuilder& builder);

  [[nodiscard]] ServeErrorFunc ServeErrorFor(std::string_view operationId) const;
  [[nodiscard]] std::map<std::string, const Consumer*> ConsumersFor(const std::vector<std::string>& mediaTypes) const;
  [[nodiscard]] std::map<std::string, const Producer*> ProducersFor(const std::vector<std::string>& mediaTypes) const;

  void RegisterConsumer(std::string mediaType, Consumer consumer);
  void RegisterProducer(std::string mediaType, Producer producer);
  void RegisterFormat(std::string name, models::FormatRegistry::Check check);
  void SetDefaultConsumes(std::string mediaType) { defaultConsumes_ = std::move(mediaType); }
  void SetDefaultProduces(std::string mediaType) { defaultProduces_ = std::move(mediaType); }
  const std::string& DefaultConsumes() const { return defaultConsumes_; }
  const std::string& DefaultProduces() const { return defaultProduces_; }
  const models::FormatRegistry& Formats() const { return formats_; }
  void SetAPIDocument(Document document) { document_ = std::move(document); }
  const Document& APIDocument() const { return document_; }
  // The documentation page: Redoc (the default) or Swagger UI.
  void UseRedoc() { useSwaggerUI_ = false; }
  void UseSwaggerUI() { useSwaggerUI_ = true; }

  // The routing context, created on first call.
  RoutingContext& Context();

 private:
  Document document_;
  std::unique_ptr<RoutingContext> context_;
  // upper-case method -> path template ("" for "/") -> operation object
  std::map<std::string, std::map<std::string, OperationHandler>> handlers_;
  models::FormatRegistry formats_;
  std::map<std::string, Consumer> customConsumers_;
  std::map<std::string, Producer> customProducers_;
  std::string defaultConsumes_ = "application/json";
  std::string defaultProduces_ = "application/json";
  bool useSwaggerUI_ = false;
  // Set by Serve.
  std::string docsPath_;
  std::string docsPage_;
};

}  // namespace kestrane::restapi
