/*
 * Writes a list as one JSON array in pieces, each made from one page read from the store.
 * TaskPages and ProcessPages make the readers that fetch a page as comma-joined records. StartList
 * has a PagedList append the first page behind "[" and, when more may follow, hands that same
 * object on as the source of the rest. Each Next call resumes above the last id of the page
 * before, so the calls must come one after another; the closing "]" goes out with the last page.
 */
#include "handlers/list_stream.h"

#include <algorithm>

#include "logger/logger.h"
#include "models/process.h"
#include "models/task.h"

namespace kestrane::handlers {

namespace {

using SteadyClock = std::chrono::steady_clock;

// The state of one list between its pieces: where it is in the id order, nothing of the store.
class PagedList final : public restapi::BodySource {
 public:
  PagedList(PageReader read, ListOptions options, std::optional<std::int64_t> after, std::int64_t rows,
            SteadyClock::time_point began)
      : read_(std::move(read)), options_(std::move(options)), after_(after), rows_(rows), began_(began) {}

  // Reads the next page and appends it to `out` ("," before each record, "]" at the end).
  // Before the first page nothing has been written, hence `first`.
  Result<bool> Append(std::string& out, bool first) {
    // With a limit of 1000 and pages of 512 rows, the first call wants 512 and the second 488. A
    // limit of 0 wants nothing: the store is not read and the array closes as "[]".
    const std::int64_t want = pageSize();
    auto page = want > 0 ? read_(after_, want) : Result<ListPage>(ListPage{});
    if (!page) return std::unexpected(page.error());
    if (page->rows > 0) {
      if (!first) out += ',';
      out += page->json;
      after_ = page->lastId;
      rows_ += page->rows;
    }
    // A short page ends the list, and so does a used-up limit, which is why pageSize() is asked
    // again after rows_ has grown. With pages of 512 and no limit, a list of exactly 512 rows
    // needs one more read, which finds nothing and adds just "]".
    const bool more = page->rows == want && pageSize() > 0;
    if (!more) {
      out += ']';
      if (options_.listed) options_.listed(rows_, options_.now() - began_);
    }
    return more;
  }

  Result<bool> Next(std::string& out) override {
    // A source exists only after a first page that held records, so the next record needs a comma
    // before it.
    auto more = Append(out, false);
    if (!more) {
      logger::Err("API: {} broke off after {} records: {} ({})", options_.operation, rows_, more.error(),
                  more.error().typeName());
    }
    return more;
  }

 private:
  // The rows the next page may hold: a page, or what is left of the list's limit.
  std::int64_t pageSize() const {
    return options_.limit ? std::min(options_.pageRows, *options_.limit - rows_) : options_.pageRows;
  }

  const PageReader read_;
  const ListOptions options_;
  std::optional<std::int64_t> after_;
  std::int64_t rows_;
  const SteadyClock::time_point began_;
};

// A page of processes: their JSON array without its brackets.
ListPage pageOf(const std::vector<models::Process>& processes) {
  ListPage page;
  page.rows = static_cast<std::int64_t>(processes.size());
  // back() needs an element; the lastId of 0 left here is not used, since Append skips a page
  // without rows.
  if (processes.empty()) return page;
  page.json = models::WriteJSON(processes);
  page.json.pop_back();
  page.json.erase(0, 1);
  page.lastId = processes.back().ID;
  return page;
}

}  // namespace

PageReader TaskPages(storage::Storage& store, storage::TaskPage filter) {
  // Mutable because each call overwrites the bounds in the reader's own filter. The store is held
  // by reference and must outlive the reader.
  return [&store, filter = std::move(filter)](std::optional<std::int64_t> after,
                                              std::int64_t limit) mutable -> Result<ListPage> {
    filter.after = after;
    filter.limit = limit;
    auto tasks = storage::ListTasks(store, filter);
    if (!tasks) return std::unexpected(tasks.error());
    ListPage page;
    page.rows = static_cast<std::int64_t>(tasks->size());
    if (tasks->empty()) return page;
    page.json.reserve(tasks->size() * 320);
    for (const models::Task& task : *tasks) {
      if (!page.json.empty()) page.json += ',';
      models::AppendJSON(page.json, task);
    }
    page.lastId = tasks->back().ID;
    return page;
  };
}

PageReader ProcessPages(storage::Storage& store, const files::RuntimeFiles& runtimeFiles, storage::ProcessPage filter,
                        std::shared_ptr<ListTimes> times, ListClock now) {
  if (!now) now = [] { return SteadyClock::now(); };
  return [&store, &runtimeFiles, filter = std::move(filter), times = std::move(times), now = std::move(now)](
             std::optional<std::int64_t> after, std::int64_t limit) mutable -> Result<ListPage> {
    filter.after = after;
    filter.limit = limit;
    const auto t0 = now();
    auto processes = storage::ListProcesses(store, filter);
    if (!processes) return std::unexpected(processes.error());
    const auto t1 = now();
    runtimeFiles.ProvideTaskFiles(*processes);  // pid and exitCode
    if (times) {
      times->db += t1 - t0;
      times->files += now() - t1;
    }
    return pageOf(*processes);
  };
}

Result<ListBody> StartList(PageReader read, ListOptions options) {
  const auto began = options.now();
  // Copied out before `options` is moved into the list.
  const std::optional<std::int64_t> after = options.after;
  auto list = std::make_shared<PagedList>(std::move(read), std::move(options), after, 0, began);
  ListBody body{"[", nullptr};
  auto more = list->Append(body.first, true);
  if (!more) return std::unexpected(more.error());
  if (*more) body.rest = std::move(list);
  return body;
}

}  // namespace kestrane::handlers
