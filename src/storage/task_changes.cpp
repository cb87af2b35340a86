/*
 * Gathers the row changes SQLite reports on one connection into a single change set and hands it
 * to the registered listeners. The hook installed by Watch fills pending_ while statements run,
 * Take empties it once no transaction is open, and Publish passes the result on. Writes made
 * before Watch go unreported.
 */
#include "storage/task_changes.h"

#include <algorithm>
#include <cstring>

namespace kestrane::storage {

bool ChangedTasks::contains(std::int64_t id) const { return all || std::ranges::find(ids, id) != ids.end(); }

void TaskChangeCollector::Watch(Connection& db) { sqlite3_update_hook(db.Handle(), &onRowChange, this); }

// New tasks are left out: nobody can be waiting for a task before it exists, and creates are
// the store's hottest write. Their rows in the feed of changes say that one was created.
void TaskChangeCollector::onRowChange(void* self, int operation, const char* /*database*/, const char* table,
                                      sqlite3_int64 rowid) {
  ChangedTasks& pending = static_cast<TaskChangeCollector*>(self)->pending_;
  if (operation == SQLITE_INSERT) {
    if (std::strcmp(table, "changes") == 0) pending.lastChange = rowid;
    return;
  }
  if (std::strcmp(table, "tasks") != 0) return;
  if (pending.all) return;
  // With 4096 ids held, the next changed row switches to all. A row updated twice counts twice, as
  // ids are not deduplicated.
  if (pending.ids.size() >= kMaxIds) {
    pending.all = true;
    pending.ids.clear();
    return;
  }
  pending.ids.push_back(rowid);
}

ChangedTasks TaskChangeCollector::Take(const Connection& db) {
  // Changes seen inside an open transaction stay in pending_, so a later call can return them.
  if (db.InTransaction() || pending_.empty()) return {};
  return std::exchange(pending_, {});
}

TaskChanges::ListenerId TaskChanges::Listen(Listener listener, bool newTasksToo) {
  MutexLock lock(mutex_);
  const ListenerId id = next_++;
  listeners_.emplace(id, Entry{std::move(listener), newTasksToo});
  if (newTasksToo) newTasksListeners_.fetch_add(1);
  return id;
}

void TaskChanges::Unlisten(ListenerId id) {
  MutexLock lock(mutex_);
  auto found = listeners_.find(id);
  // An unknown or already removed id leaves the counter untouched.
  if (found == listeners_.end()) return;
  if (found->second.newTasksToo) newTasksListeners_.fetch_sub(1);
  listeners_.erase(found);
}

void TaskChanges::Publish(const ChangedTasks& changed) {
  if (changed.empty()) return;
  // For example, empty ids with lastChange 7 reach only the newTasksToo listeners.
  const bool onlyNewTasks = !changed.all && changed.ids.empty();
  if (onlyNewTasks && newTasksListeners_.load() == 0) return;
  MutexLock lock(mutex_);
  for (auto& [id, entry] : listeners_) {
    if (entry.newTasksToo || !onlyNewTasks) entry.listener(changed);
  }
}

}  // namespace kestrane::storage
