// The API document carried inside the binary, in two forms: as written (swagger.json in this
// folder; what clients are given) and flattened (what routing, parameter binding and media
// types work from). Both are complete JSON texts, fixed at build time; any thread.
#pragma once

#include <string_view>

namespace kestrane::restapi {

// The document as written, byte for byte.
extern const std::string_view SwaggerJSON;

// The same document with the shared error responses copied into every operation that refers
// to them, the lower bound of a task's timeout stated in its schema, and JSON as the first
// media type of the stream operation.
extern const std::string_view FlatSwaggerJSON;

}  // namespace kestrane::restapi
