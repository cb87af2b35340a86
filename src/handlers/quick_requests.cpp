/*
 * Decides by method and path alone, matching a GET's cleaned path against a small router.
 */
#include "handlers/quick_requests.h"

#include "restapi/router.h"

namespace kestrane::handlers {

bool AnswersAtOnce(const restapi::Request& request) {
  // Built once, on the first call; later calls only look paths up.
  static const restapi::Router quick = [] {
    restapi::Router router;
    for (const char* path : {"/tasks/{id}", "/tasks/{id}/proc", "/proc/{id}", "/swagger.json", "/docs"}) {
      router.Add("GET", path, 0);
    }
    return router;
  }();
  if (request.method != "GET") return false;
  return quick.Lookup("GET", restapi::CleanPath(restapi::EscapedPath(request.target))).has_value();
}

}  // namespace kestrane::handlers
