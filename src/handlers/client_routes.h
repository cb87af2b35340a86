// The answers to requests that only the extension document describes, on paths of the task and
// process API: the list filters of GET /tasks and GET /proc, and byte ranges of
// GET /proc/{id}/{stream}. Each gives nothing for a request it leaves to the task and process
// API (a list without filter parameters, a stream read without a usable Range header), whose
// answers stay as they were. Called by the service's dispatch (dispatch.h) with the path
// parameters it matched, on any request thread.
#pragma once

#include <cstdint>
#include <optional>

#include "files/files.h"
#include "handlers/list_stream.h"
#include "restapi/http_message.h"
#include "restapi/router.h"
#include "storage/storage.h"

namespace kestrane::handlers {

// GET /tasks and GET /proc with filters: read from `store`, `listPageRows` rows at a time as
// they are written; `runtimeFiles` holds the exit codes and PIDs of listed processes.
[[nodiscard]] std::optional<restapi::Response> ServeTaskPage(const restapi::Request& request, storage::Storage& store,
                                                             std::int64_t listPageRows = kListPageRows);
[[nodiscard]] std::optional<restapi::Response> ServeProcessPage(const restapi::Request& request,
                                                                storage::Storage& store,
                                                                const files::RuntimeFiles& runtimeFiles,
                                                                std::int64_t listPageRows = kListPageRows);

// GET /proc/{id}/{stream} with a Range header: the bytes of the stream's file in `runtimeFiles`.
[[nodiscard]] std::optional<restapi::Response> ServeStreamRange(const restapi::Request& request,
                                                                storage::Storage& store,
                                                                const files::RuntimeFiles& runtimeFiles,
                                                                const restapi::PathParam& id,
                                                                const restapi::PathParam& stream);

}  // namespace kestrane::handlers
