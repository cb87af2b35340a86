// The query parameters of the task and process lists (GET /tasks, GET /proc) and of the feed of
// changes (GET /changes) read into the store's queries, with the 422 message for a value a
// parameter does not accept.
// Pure; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "storage/change_feed.h"
#include "storage/task_lists.h"

namespace kestrane::handlers {

// The largest page a client may ask for with `limit`.
inline constexpr std::int64_t kMaxPageSize = 10000;

struct QueryParam {
  std::string name;
  std::string value;  // percent-decoded, '+' read as a blank
};

// The parameters of the query of a request target ("/tasks?status=new&limit=5"), in order;
// a parameter that cannot be decoded is kept as sent.
std::vector<QueryParam> ParseQuery(std::string_view target);

// Whether the query of the request target names a `wait` (GET /tasks/{id}, GET /changes).
bool AsksToWait(std::string_view target);

// Whether the query names a parameter of the task (process) list filters; without one the
// lists are answered as they always were.
bool HasTaskFilter(const std::vector<QueryParam>& query);
bool HasProcessFilter(const std::vector<QueryParam>& query);

// The page the parameters ask for: status (repeatable), tag, requestorId, limit, after, before
// for tasks; status, taskId, limit, after for processes. The error's message names the
// parameter and what it accepts. Parameters of other names are ignored.
[[nodiscard]] Result<storage::TaskPage> ReadTaskPage(const std::vector<QueryParam>& query);
[[nodiscard]] Result<storage::ProcessPage> ReadProcessPage(const std::vector<QueryParam>& query);
// after, limit (kDefaultChangePage when not given), status (repeatable), tag.
inline constexpr std::int64_t kDefaultChangePage = 1000;
[[nodiscard]] Result<storage::ChangeQuery> ReadChangeQuery(const std::vector<QueryParam>& query);

}  // namespace kestrane::handlers
