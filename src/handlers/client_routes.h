// The answers to requests that only the extension document describes, on paths of the task and
// process API: the list filters of GET /tasks and GET /proc, and byte ranges of
// GET /proc/{id}/{stream}. Any other request (a path of its own, a list without filter
// parameters, a stream read without a Range header) is left to the task and process API, whose
// answers stay as they were. Called by the service's request dispatch on any request thread.
#pragma once

#include <optional>

#include "files/files.h"
#include "handlers/list_stream.h"
#include "restapi/http_message.h"
#include "storage/storage.h"

namespace kestrane::handlers {

// The lists are read from `store`, `listPageRows` rows at a time as they are written;
// `runtimeFiles` holds the streams that byte ranges are read from, and the exit codes and PIDs
// of listed processes.
[[nodiscard]] std::optional<restapi::Response> ServeClientRoutes(const restapi::Request& request,
                                                                 storage::Storage& store,
                                                                 const files::RuntimeFiles& runtimeFiles,
                                                                 std::int64_t listPageRows = kListPageRows);

}  // namespace kestrane::handlers
