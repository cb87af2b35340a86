// GET /changes, the feed of changes: its query read into the store's ChangeQuery and a read of
// the store written as the route's answer (200 with the changes and the cursor to resume from,
// 410 with the oldest cursor still available, 422 for a parameter it does not accept, 500 when
// the store fails). ChangesHandler answers at once; ChangeWaits holds the answers of requests
// that wait. Pure but for the store's read; any request thread.
#pragma once

#include <chrono>

#include "common/error.h"
#include "restapi/http_message.h"
#include "storage/change_feed.h"
#include "storage/storage.h"

namespace kestrane::handlers {

// What GET /changes asks for: the store's query and, when it names one, how long to wait.
struct ChangesRequest {
  storage::ChangeQuery query;
  std::chrono::nanoseconds wait{0};
};

// The error's message names the parameter and what it accepts, for a 422 answer.
[[nodiscard]] Result<ChangesRequest> ReadChangesRequest(const restapi::Request& request);

// The answer to `request` for a read of the feed (or its failure).
[[nodiscard]] restapi::Response ChangesAnswer(const restapi::Request& request, const Result<storage::ChangeRead>& read);

// Reads the changes `request` asks for from `store` and answers them, without waiting.
[[nodiscard]] restapi::Response ChangesHandler(storage::Storage& store, const restapi::Request& request);

}  // namespace kestrane::handlers
