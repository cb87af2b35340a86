/*
 * Holds the fixed list of routes and finds the one a request belongs to. The router stores each
 * entry's index as its id, which leads a match back to the entry, and AnsweredAtOnce reads its
 * flag from there.
 */
#include "restapi/route_table.h"

#include <array>

#include "restapi/router.h"

namespace kestrane::restapi {
namespace {

// The array lives as long as the program, so the span and pointers handed out stay valid.
constexpr std::array kRoutes = {
    TableRoute{"POST", "/tasks", "createTask", false},
    TableRoute{"GET", "/proc/{id}", "getProcessById", true},
    TableRoute{"GET", "/proc", "getProcesses", false},
    TableRoute{"GET", "/tasks/{id}/proc", "getProcessesByTaskId", true},
    TableRoute{"GET", "/proc/{id}/{stream}", "getStreamByProcessId", false},
    TableRoute{"GET", "/swagger", "getSwaggerSchema", false},
    TableRoute{"GET", "/tasks/{id}", "getTaskById", true},
    TableRoute{"GET", "/tasks", "getTasks", false},
    TableRoute{"POST", "/tasks/{id}/retry", "retryTaskById", false},
    TableRoute{"POST", "/proc/{id}/stop", "stopProcessById", false},
    TableRoute{"POST", "/tasks/{id}/stop", "stopTaskById", false},
    TableRoute{"GET", kDocumentPath, "", true},
    TableRoute{"GET", kDocsPath, "", true},
};

}  // namespace

std::span<const TableRoute> RouteTable() { return kRoutes; }

const TableRoute* MatchRoute(const Request& request) {
  // Built on the first call and only read afterwards; C++ makes this initialization safe when
  // several threads arrive together.
  static const Router router = [] {
    Router built;
    for (std::size_t i = 0; i < kRoutes.size(); i++)
      built.Add(std::string(kRoutes[i].method), kRoutes[i].pathTemplate, i);
    return built;
  }();
  // The path is cleaned before the lookup, so the templates are compared with its cleaned form.
  const auto match = router.Lookup(request.method, CleanPath(EscapedPath(request.target)));
  return match ? &kRoutes[match->id] : nullptr;
}

bool AnsweredAtOnce(const Request& request) {
  const TableRoute* route = MatchRoute(request);
  // A request that matches no route gives false.
  return route != nullptr && route->answeredAtOnce;
}

}  // namespace kestrane::restapi
