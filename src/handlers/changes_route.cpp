/*
 * Parses the query of a changes request and writes a read of the feed as a JSON answer. Parsing
 * and answering are separate steps so that ChangesHandler can run them back to back around one
 * store read, while ChangeWaits may hold the request between them. Nothing is kept between calls.
 */
#include "handlers/changes_route.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "handlers/list_filters.h"
#include "handlers/task_waits.h"
#include "logger/logger.h"
#include "restapi/extension_api.h"

namespace kestrane::handlers {

Result<ChangesRequest> ReadChangesRequest(const restapi::Request& request) {
  const std::vector<QueryParam> params = ParseQuery(request.target);
  auto query = ReadChangeQuery(params);
  if (!query) return std::unexpected(query.error());
  ChangesRequest read{.query = std::move(*query)};
  // Without the parameter, wait stays zero, which ChangeWaits::Serve takes as a request to answer
  // at once.
  if (std::ranges::any_of(params, [](const QueryParam& p) { return p.name == "wait"; })) {
    auto wait = TaskWaits::ReadWait(request);
    if (!wait) return std::unexpected(wait.error());
    read.wait = *wait;
  }
  return read;
}

restapi::Response ChangesAnswer(const restapi::Request& request, const Result<storage::ChangeRead>& read) {
  // Tested first, since the steps below dereference the read.
  if (!read) {
    std::string message = fmt::format("ReadChanges failed: {} ({})", read.error(), read.error().typeName());
    logger::Err("API: {}", message);
    return restapi::ErrorAnswer(request, 500, std::move(message));
  }
  if (read->expired) {
    nlohmann::ordered_json body;
    body["code"] = 410;
    body["message"] = fmt::format(
        "the cursor is not one of the changes kept (the oldest available is {}): read the tasks again and follow the "
        "changes from that cursor",
        read->oldest);
    // Repeated outside the message so that a client can resume without parsing text.
    body["oldest"] = read->oldest;
    return restapi::JSONResponse(410, body.dump() + "\n");
  }
  // Made an array from the start: a read without changes is then written as [] and not as null.
  nlohmann::ordered_json changes = nlohmann::ordered_json::array();
  for (const storage::Change& change : read->changes) {
    nlohmann::ordered_json item;
    item["cursor"] = change.cursor;
    item["taskId"] = change.taskId;
    item["kind"] = change.kind;
    item["status"] = change.status;
    if (change.processId) item["processId"] = *change.processId;
    if (change.processStatus) item["processStatus"] = *change.processStatus;
    item["time"] = change.time;
    changes.push_back(std::move(item));
  }
  nlohmann::ordered_json body;
  body["changes"] = std::move(changes);
  body["cursor"] = read->cursor;
  return restapi::JSONResponse(200, body.dump() + "\n");
}

// A wait is still parsed, so a malformed one gets 422, but its length is not used.
restapi::Response ChangesHandler(storage::Storage& store, const restapi::Request& request) {
  auto read = ReadChangesRequest(request);
  if (!read) return restapi::ErrorAnswer(request, 422, read.error().message);
  return ChangesAnswer(request, storage::ReadChanges(store, read->query));
}

}  // namespace kestrane::handlers
