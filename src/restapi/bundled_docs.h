// The documentation page that works without the internet: served at /docs instead of the default
// page when the configuration's `docs: {bundled: true}` asks for it, with the Redoc viewer that
// the binary carries (built with KESTRANE_DOCS_VIEWER) at /docs/redoc.standalone.js. The page shows
// the task and process API's document (/swagger.json) or, at /docs?api=extensions, the operations
// document (/extensions.json), and loads nothing from elsewhere.
// Fixed at build time; any thread.
#pragma once

#include <optional>
#include <string_view>

#include "restapi/http_message.h"

namespace kestrane::restapi {

// The viewer's standalone script, byte for byte; empty when the build carries none.
extern const std::string_view DocsViewerJS;

inline constexpr std::string_view kDocsViewerPath = "/docs/redoc.standalone.js";

// Whether this build carries the viewer.
[[nodiscard]] inline bool HasDocsViewer() { return !DocsViewerJS.empty(); }

// The page's HTML.
[[nodiscard]] std::string_view BundledDocsPage();

// The page for /docs and the viewer's script for kDocsViewerPath (paths cleaned as the default
// page's are, any method, no body for HEAD); nothing for any other path. Only called when the
// build carries the viewer.
[[nodiscard]] std::optional<Response> ServeBundledDocs(const Request& request);

}  // namespace kestrane::restapi
