#include "storage/task_lists.h"

#include "storage/processes.h"
#include "storage/query.h"
#include "storage/storage.h"
#include "storage/tasks.h"

namespace kestrane::storage {

namespace {

// Tags are stored as a JSON list in a BLOB column; the JSON functions read text only, hence the
// casts.
constexpr const char* kCreateTagTable =
    "CREATE TABLE IF NOT EXISTS task_tags ("
    " tag TEXT NOT NULL,"
    " task_id INTEGER NOT NULL REFERENCES tasks (id) ON DELETE CASCADE,"
    " PRIMARY KEY (tag, task_id)) WITHOUT ROWID;"
    "CREATE INDEX IF NOT EXISTS idx_task_tags_task_id ON task_tags (task_id);"
    "CREATE TRIGGER IF NOT EXISTS task_tags_of_new_task AFTER INSERT ON tasks"
    " WHEN json_valid(CAST(NEW.concurrency_rules AS TEXT)) BEGIN"
    " INSERT OR IGNORE INTO task_tags (tag, task_id)"
    "  SELECT value, NEW.id FROM json_each(CAST(NEW.concurrency_rules AS TEXT)) WHERE type = 'text';"
    " END;"
    "INSERT OR IGNORE INTO task_tags (tag, task_id)"
    " SELECT j.value, t.id FROM tasks t, json_each(CAST(t.concurrency_rules AS TEXT)) j"
    " WHERE json_valid(CAST(t.concurrency_rules AS TEXT)) AND j.type = 'text'";

std::vector<Argument> texts(const std::vector<std::string>& values) { return {values.begin(), values.end()}; }

// "id IN (the page's ids)": the page is cut in a subquery so that its LIMIT counts matching
// rows only, walking the id order of whichever index serves the filter.
Condition pageOf(const std::string& table, const Condition& filter, std::optional<std::int64_t> limit,
                 bool highestFirst) {
  if (!limit) return filter;
  Condition page = Raw("id IN (SELECT id FROM " + table + WhereClause(filter) + " ORDER BY id" +
                           (highestFirst ? " DESC" : "") + " LIMIT ?)",
                       filter.args);
  page.args.emplace_back(*limit);
  return page;
}

}  // namespace

Result<std::vector<models::Task>> ListTasks(Storage& store, const TaskPage& page) {
  Condition filter;
  if (!page.statuses.empty()) filter = And(filter, In("status", texts(page.statuses)));
  if (page.requestorId) filter = And(filter, Equals("requestor_id", *page.requestorId));
  if (page.after) filter = And(filter, Raw("id > ?", {*page.after}));
  if (page.before) filter = And(filter, Raw("id < ?", {*page.before}));
  const bool highestFirst = page.before && !page.after;
  // A page of the whole list (a list written as it is read) walks the table itself.
  if (page.statuses.empty() && !page.requestorId && !page.tag && !highestFirst && page.limit) {
    return getTasks(store, filter, *page.limit);
  }
  if (!page.tag) return getTasks(store, pageOf("tasks", filter, page.limit, highestFirst), 0);
  if (!page.limit) {
    return getTasks(store, And(filter, Raw("id IN (SELECT task_id FROM task_tags WHERE tag = ?)", {*page.tag})), 0);
  }
  // A page of a tag walks the tag's index entries in id order and stops at the page's end,
  // looking up each task's row for the other filters; CROSS JOIN keeps SQLite from driving the
  // walk from the tasks table instead.
  Condition walk = And(Raw("task_tags.tag = ?", {*page.tag}), filter);
  Condition paged =
      Raw("id IN (SELECT tasks.id FROM task_tags CROSS JOIN tasks ON tasks.id = task_tags.task_id" + WhereClause(walk) +
              " ORDER BY task_tags.task_id" + (highestFirst ? " DESC" : "") + " LIMIT ?)",
          walk.args);
  paged.args.emplace_back(*page.limit);
  return getTasks(store, paged, 0);
}

Result<std::vector<models::Process>> ListProcesses(Storage& store, const ProcessPage& page) {
  Condition filter;
  if (!page.statuses.empty()) filter = And(filter, In("status", texts(page.statuses)));
  if (page.taskId) filter = And(filter, Equals("task_id", *page.taskId));
  if (page.after) filter = And(filter, Raw("id > ?", {*page.after}));
  return getProcesses(store, pageOf("processes", filter, page.limit, false));
}

Status CreateListIndexes(Connection& db) {
  auto exists = db.Prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'task_tags'");
  if (!exists) return std::unexpected(exists.error());
  auto row = exists->Step();
  if (!row) return std::unexpected(row.error());
  if (*row) return {};
  return InTransaction(db, [&] { return db.Exec(kCreateTagTable); });
}

}  // namespace kestrane::storage
