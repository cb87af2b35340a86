// The operations document carried inside the binary: the OpenAPI 2.0 description of the
// routes beyond the task and process API (extensions.json in this folder), served as written at
// /extensions.json and routed by ExtensionAPI. Fixed at build time; any thread.
#pragma once

#include <string_view>

namespace kestrane::restapi {

// extensions.json, byte for byte.
extern const std::string_view ExtensionsJSON;

}  // namespace kestrane::restapi
