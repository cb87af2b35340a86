// The route table of the task and process API: every route it answers, with the operation of
// the API document that serves it and whether its handler answers at once. KestraneAPI files
// its operation objects from it, the service asks it which requests the API server may answer
// on its I/O thread, and the request counting adds the routes it counts under from it.
// The table is constant; MatchRoute serves any thread.
#pragma once

#include <span>
#include <string_view>

#include "restapi/http_message.h"

namespace kestrane::restapi {

// Where the API document itself and its documentation page are served.
inline constexpr std::string_view kDocumentPath = "/swagger.json";
inline constexpr std::string_view kDocsPath = "/docs";

struct TableRoute {
  std::string_view method;        // upper case
  std::string_view pathTemplate;  // as the API document writes it, e.g. "/tasks/{id}"
  std::string_view operationId;   // the document's operation; empty for kDocumentPath and kDocsPath
  // Whether the handler answers at once: it reads a bounded amount, on a reading connection
  // of the store that never waits for a writer, and calls no other program. The API server
  // may then answer on its I/O thread instead of handing the request to a worker; lists,
  // streams, creates, stops and retries may take long and are handed over.
  bool answeredAtOnce = false;
};

// Every route of the table, in the order the operations are filed.
[[nodiscard]] std::span<const TableRoute> RouteTable();

// The route of the table that the request's method and cleaned path match (the query cut off;
// a literal segment preferred to a parameter); nullptr when none does. Routes that only the
// operations document describes are not in the table.
[[nodiscard]] const TableRoute* MatchRoute(const Request& request);

// Whether the request's route is answered at once; false for a request of no route.
[[nodiscard]] bool AnsweredAtOnce(const Request& request);

}  // namespace kestrane::restapi
