// Whole lists written as they are read: a JSON array of tasks or processes read from the store in
// short pages by id (keyset: each page takes the rows above the last id sent), so that neither the
// array nor a read snapshot is held while the client takes it. The task and process list handlers
// and the filtered lists of the client's routes call StartList on a request thread; the body
// source it returns is asked for its pieces by the API server, one thread at a time.
//
// Consistency: each page is a read of its own, so each row is as committed when its page was
// read; the list is in id order, rows created while it is sent may appear at its end, and rows
// removed meanwhile may be missing. One snapshot for the whole list would pin the write-ahead log
// for as long as the slowest client reads, and the log could not be checkpointed behind it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/error.h"
#include "files/files.h"
#include "restapi/http_message.h"
#include "storage/task_lists.h"

namespace kestrane::handlers {

// Where the list reads the time: the handlers' clock (a seam for tests).
using ListClock = std::function<std::chrono::steady_clock::time_point()>;

// Rows per page of a whole list: a piece of some 150 KB of tasks, read in a few milliseconds.
inline constexpr std::int64_t kListPageRows = 512;

// One page as read: its records as JSON objects joined by commas (no brackets).
struct ListPage {
  std::string json;
  std::int64_t rows = 0;
  std::int64_t lastId = 0;
};

// Reads the page of at most `limit` records with ids above `after` (every id when there is
// none), in ascending id order.
using PageReader = std::function<Result<ListPage>(std::optional<std::int64_t> after, std::int64_t limit)>;

struct ListOptions {
  std::int64_t pageRows = kListPageRows;
  std::optional<std::int64_t> after{};  // the list starts above this id
  std::optional<std::int64_t> limit{};  // at most this many records in all
  // Names the list in the line logged when it breaks off ("GetAllTasks").
  std::string operation{};
  // Called once the last page is read, with the records listed and the time since the start.
  std::function<void(std::int64_t rows, std::chrono::steady_clock::duration took)> listed{};
  ListClock now = [] { return std::chrono::steady_clock::now(); };
};

// The list's JSON array: `first` holds the first page ("[...]" whole when the list fits in it,
// else "[..." without the end), `rest` the source of the other pieces, null when there are none.
struct ListBody {
  std::string first;
  std::shared_ptr<restapi::BodySource> rest;
};

// Where the time of a list went, summed over its pages.
struct ListTimes {
  std::chrono::steady_clock::duration db{};
  std::chrono::steady_clock::duration files{};
};

// The pages of the tasks (processes) that `filter` selects; its `after` and `limit` are the
// list's (ListOptions), each page sets its own. Processes get their pid and exit code from the
// runtime files. `times`, when given, sums where the time went by the clock `now`.
PageReader TaskPages(storage::Storage& store, storage::TaskPage filter);
PageReader ProcessPages(storage::Storage& store, const files::RuntimeFiles& runtimeFiles, storage::ProcessPage filter,
                        std::shared_ptr<ListTimes> times = nullptr, ListClock now = nullptr);

// Reads the first page now, so that a store failure is still answered with a status of its own.
// A later failure logs its own line ("API: <operation> broke off after <n> records: ...") and
// fails the source.
[[nodiscard]] Result<ListBody> StartList(PageReader read, ListOptions options);

}  // namespace kestrane::handlers
