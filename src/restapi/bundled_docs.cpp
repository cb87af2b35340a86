#include "restapi/bundled_docs.h"

#include <string>

#include "restapi/api_error.h"
#include "restapi/router.h"

namespace kestrane::restapi {

namespace {

// The viewer reads the document named by ?api= (the operations document for "extensions", the
// task and process API's otherwise); the links switch between the two. No web fonts: the
// viewer's font stacks fall back to the system's.
constexpr std::string_view kPage = R"html(<!DOCTYPE html>
<html>
  <head>
    <title>Kestrane</title>
    <meta charset="utf-8"/>
    <meta name="viewport" content="width=device-width, initial-scale=1">
    <style>
      body { margin: 0; padding: 0; }
      nav { padding: 8px 20px; font-family: sans-serif; font-size: 14px; border-bottom: 1px solid #ddd; }
      nav a { margin-right: 16px; }
    </style>
  </head>
  <body>
    <nav>
      <a id="tasks-api" href="/docs">Tasks and processes (/swagger.json)</a>
      <a id="operations-api" href="/docs?api=extensions">Operations (/extensions.json)</a>
    </nav>
    <div id="redoc"></div>
    <script src="/docs/redoc.standalone.js"></script>
    <script>
      var extensions = new URLSearchParams(window.location.search).get("api") === "extensions";
      Redoc.init(extensions ? "/extensions.json" : "/swagger.json", {}, document.getElementById("redoc"));
    </script>
  </body>
</html>
)html";

}  // namespace

std::string_view BundledDocsPage() { return kPage; }

std::optional<Response> ServeBundledDocs(const Request& request) {
  const std::string cleaned = DecodedCleanPath(EscapedPath(request.target));
  Response response;
  if (cleaned == "/docs") {
    SetHeader(response, "Content-Type", "text/html; charset=utf-8");
    response.body = kPage;
  } else if (cleaned == kDocsViewerPath) {
    SetHeader(response, "Content-Type", "text/javascript; charset=utf-8");
    response.body = DocsViewerJS;
  } else {
    return std::nullopt;
  }
  if (request.method == "HEAD") response.body.clear();
  return response;
}

}  // namespace kestrane::restapi
