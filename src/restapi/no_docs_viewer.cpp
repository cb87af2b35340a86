// The viewer of a build without KESTRANE_DOCS_VIEWER: none.
#include "restapi/bundled_docs.h"

namespace kestrane::restapi {

constinit const std::string_view DocsViewerJS{};

}  // namespace kestrane::restapi
