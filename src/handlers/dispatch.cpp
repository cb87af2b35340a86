/*
 * Merges the routes of two API documents into one table and answers each request by walking the
 * rows of the route it matched. Build fills routes_ and router_ once; a route's id in the router
 * is its index in routes_, and serving only reads both. Serve collects what it learns of a request
 * in a Match, which serveRow, serveUnrouted and the counting helpers then share.
 */
#include "handlers/dispatch.h"

#include <map>
#include <utility>

#include "handlers/client_routes.h"
#include "handlers/list_filters.h"

namespace kestrane::handlers {

namespace {

// Lives as long as the program, so paramOf can return a reference to it when a name is missing.
const restapi::PathParam kNoParam;

const restapi::PathParam& paramOf(const std::vector<restapi::PathParam>& params, std::string_view name) {
  for (const restapi::PathParam& param : params) {
    if (param.name == name) return param;
  }
  return kNoParam;
}

}  // namespace

// Reads the metrics from parts_, because the argument has been moved from by then. Without metrics
// counting_ stays empty and answers pass through uncounted.
Dispatch::Dispatch(DispatchParts parts) : parts_(std::move(parts)) {
  if (parts_.metrics != nullptr) counting_.emplace(*parts_.metrics);
}

// Works in a fixed order: the routes of both documents come first, then the refinements, which
// need a route to attach to, then the rows in the given order, then the rows of operations left
// unnamed.
Result<std::unique_ptr<Dispatch>> Dispatch::Build(DispatchParts parts, std::span<const DispatchRow> order) {
  std::unique_ptr<Dispatch> dispatch(new Dispatch(std::move(parts)));
  std::vector<Route>& routes = dispatch->routes_;
  std::map<std::pair<std::string, std::string>, std::size_t> byRoute;
  // Each operation of either document: its route, the row its own document answers it with
  // (none for a refinement), and whether the order names it.
  struct Operation {
    std::size_t route = 0;
    std::optional<Row> own;
    bool named = false;
  };
  std::map<std::string, Operation, std::less<>> operations;
  // Gives the index of the route for a method and path, adding it if new. A pair that is already
  // present keeps its index and its first owner: if GET /a was added at 0, a second GET /a returns
  // 0 and adds nothing.
  auto addRoute = [&](const restapi::RouteInfo& info, Owner owner) {
    auto [found, added] = byRoute.emplace(std::pair{info.method, info.path}, routes.size());
    if (added) routes.push_back(Route{info.method, info.path, owner, std::nullopt, {}});
    return found->second;
  };
  // The routes in the order of each document: a 405 names the methods in that order.
  const std::vector<restapi::RouteInfo> apiRoutes = dispatch->parts_.operations->Routes();
  for (std::size_t i = 0; i < apiRoutes.size(); i++) {
    const std::size_t route = addRoute(apiRoutes[i], Owner::kOperations);
    // Marks the route as one the task and process API answers; the refinement check below and the
    // task wait's answer rely on it.
    routes[route].operation = i;
    operations[apiRoutes[i].operationId] = {route, Row{DispatchStep::kOperation, i}};
  }
  const std::vector<restapi::RouteInfo> extensionRoutes = dispatch->parts_.extensions.Routes();
  for (std::size_t i = 0; i < extensionRoutes.size(); i++) {
    operations[extensionRoutes[i].operationId] = {addRoute(extensionRoutes[i], Owner::kExtensions),
                                                  Row{DispatchStep::kExtension, i}};
  }
  for (const restapi::RouteInfo& refinement : dispatch->parts_.extensions.Refinements()) {
    auto found = byRoute.find({refinement.method, refinement.path});
    if (found == byRoute.end() || !routes[found->second].operation) {
      return Fail("{} refines {} {}, which the task and process API does not route", refinement.operationId,
                  refinement.method, refinement.path);
    }
    // With no row of its own, a refinement takes effect only if the order names it.
    operations[refinement.operationId] = {found->second, std::nullopt};
  }

  for (const DispatchRow& row : order) {
    auto found = operations.find(row.operationId);
    if (found == operations.end()) return Fail("the dispatch names an unknown operation {}", row.operationId);
    Operation& operation = found->second;
    const bool ownStep = row.step == DispatchStep::kOperation || row.step == DispatchStep::kExtension;
    // A row's index counts within one document's list, so pairing it with the other document's
    // step would call an unrelated operation.
    if (ownStep && (!operation.own || operation.own->step != row.step)) {
      return Fail("the dispatch answers {} with another document's operation", row.operationId);
    }
    // The index is used only by the two own steps; the others carry 0. Rows keep the order given:
    // getTasksPage before getTasks means the filtered page is tried before the plain list.
    routes[operation.route].rows.push_back(ownStep ? *operation.own : Row{row.step, 0});
    operation.named = true;
  }
  for (const auto& [id, operation] : operations) {
    if (!operation.named && operation.own) routes[operation.route].rows.push_back(*operation.own);
  }
  for (std::size_t i = 0; i < routes.size(); i++) dispatch->router_.Add(routes[i].method, routes[i].pathTemplate, i);
  return dispatch;
}

std::optional<restapi::Response> Dispatch::Serve(const restapi::Request& request, restapi::Deferral& deferral) const {
  const std::string_view escaped = restapi::EscapedPath(request.target);
  Match match{request, escaped, restapi::CleanPath(escaped), nullptr, {}, std::chrono::steady_clock::now()};
  // The documents and their pages, whatever the method.
  if (parts_.bundledDocs) {
    if (auto answered = parts_.bundledDocs(request)) return countPath(match, std::move(*answered));
  }
  if (match.cleanedPath == restapi::ExtensionAPI::kDocumentPath) return parts_.extensions.ServeDocument(request);
  if (auto answered = parts_.operations->ServeDocuments(request, restapi::DecodedCleanPath(escaped))) {
    return countPath(match, std::move(*answered));
  }

  auto matched = router_.Lookup(request.method, match.cleanedPath);
  if (!matched) return serveUnrouted(match);
  match.route = &routes_[matched->id];
  match.params = std::move(matched->params);
  for (const Row& row : match.route->rows) {
    std::optional<restapi::Response> answered = serveRow(row, match, deferral);
    // An empty result means either that the row declined or that it deferred the answer. Without
    // the second test, a request already held for later would also be answered by the next row.
    if (answered || deferral.Deferred()) return answered;
  }
  return serveUnrouted(match);  // every route ends in a row that always answers
}

// Steps that return directly bypass the counting at the end; those that break out of the switch
// have a present answer counted there, under their route.
std::optional<restapi::Response> Dispatch::serveRow(const Row& row, const Match& match,
                                                    restapi::Deferral& deferral) const {
  const restapi::Request& request = match.request;
  std::optional<restapi::Response> answered;
  switch (row.step) {
    case DispatchStep::kOperation:
      // Counted by the operation itself.
      return parts_.operations->ServeRoute(row.index, request, match.params);
    case DispatchStep::kExtension:
      // Counted by the operation itself.
      return parts_.extensions.ServeRoute(row.index, request, match.params);
    case DispatchStep::kChangeWait:
      if (!ChangeWaits::IsChangeWait(request)) return std::nullopt;
      return parts_.changeWaits->Serve(request, deferral);
    case DispatchStep::kTaskPage:
      answered = ServeTaskPage(request, *parts_.store, parts_.listPageRows);
      break;
    case DispatchStep::kProcessPage:
      answered = ServeProcessPage(request, *parts_.store, *parts_.runtimeFiles, parts_.listPageRows);
      break;
    case DispatchStep::kStreamRange:
      answered = ServeStreamRange(request, *parts_.store, *parts_.runtimeFiles, paramOf(match.params, "id"),
                                  paramOf(match.params, "stream"));
      break;
    case DispatchStep::kTaskWait: {
      if (!AsksToWait(request.target)) return std::nullopt;
      auto wait = TaskWaits::ReadWait(request);
      // No operation runs for a malformed wait, so this answer is counted here.
      if (!wait) return countRoute(match, restapi::ErrorAnswer(request, 422, wait.error().message));
      // The task and process API's answer to the request, now or when the wait ends.
      auto answer = [operations = parts_.operations, route = match.route->operation.value_or(0), params = match.params](
                        const restapi::Request& waiting) { return operations->ServeRoute(route, waiting, params); };
      // The callback holds its own copies of the API pointer, route index and parameters, since it
      // may run after Serve has returned and the match is gone.
      return parts_.taskWaits->Serve(request, paramOf(match.params, "id"), *wait, answer, deferral);
    }
  }
  if (!answered) return std::nullopt;
  return countRoute(match, std::move(*answered));
}

// Sorts the other methods routed for this path by the document that owns them. For a POST to a
// path where only the operations document has a GET, extensionMethods is {GET} and that document
// refuses the method. If no route has the path, both lists are empty and the task and process API
// answers.
restapi::Response Dispatch::serveUnrouted(const Match& match) const {
  std::vector<std::string> extensionMethods;
  std::vector<std::string> apiMethods;
  for (restapi::Router::OtherRoute& other : router_.OtherRoutes(match.request.method, match.cleanedPath)) {
    (routes_[other.id].owner == Owner::kExtensions ? extensionMethods : apiMethods).push_back(std::move(other.method));
  }
  // The operations document's own paths first, as its dispatch once came first.
  if (!extensionMethods.empty()) {
    return restapi::ExtensionAPI::MethodNotAllowed(match.request, std::move(extensionMethods));
  }
  return countPath(match, parts_.operations->ServeUnrouted(match.request, match.escapedPath, std::move(apiMethods)));
}

// Needs match.route to be set. Counts under the path template, so that requests differing only in
// an id share one entry.
restapi::Response Dispatch::countRoute(const Match& match, restapi::Response answer) const {
  if (!counting_) return answer;
  return counting_->CountRoute(match.route->method, match.route->pathTemplate, std::move(answer), match.began);
}

// For answers given without a matched route, hence the request's own method and cleaned path.
restapi::Response Dispatch::countPath(const Match& match, restapi::Response answer) const {
  if (!counting_) return answer;
  return counting_->CountPath(match.request.method, match.cleanedPath, std::move(answer), match.began);
}

}  // namespace kestrane::handlers
