#include "storage/task_changes.h"

#include <algorithm>
#include <cstring>

namespace kestrane::storage {

bool ChangedTasks::contains(std::int64_t id) const { return all || std::ranges::find(ids, id) != ids.end(); }

void TaskChangeCollector::Watch(Connection& db) { sqlite3_update_hook(db.Handle(), &onRowChange, this); }

// New rows are left out: nobody can be waiting for a task before it exists, and creates are
// the store's hottest write.
void TaskChangeCollector::onRowChange(void* self, int operation, const char* /*database*/, const char* table,
                                      sqlite3_int64 rowid) {
  if (operation == SQLITE_INSERT || std::strcmp(table, "tasks") != 0) return;
  ChangedTasks& pending = static_cast<TaskChangeCollector*>(self)->pending_;
  if (pending.all) return;
  if (pending.ids.size() >= kMaxIds) {
    pending.all = true;
    pending.ids.clear();
    return;
  }
  pending.ids.push_back(rowid);
}

ChangedTasks TaskChangeCollector::Take(const Connection& db) {
  if (db.InTransaction() || pending_.empty()) return {};
  return std::exchange(pending_, {});
}

TaskChanges::ListenerId TaskChanges::Listen(Listener listener) {
  MutexLock lock(mutex_);
  const ListenerId id = next_++;
  listeners_.emplace(id, std::move(listener));
  return id;
}

void TaskChanges::Unlisten(ListenerId id) {
  MutexLock lock(mutex_);
  listeners_.erase(id);
}

void TaskChanges::Publish(const ChangedTasks& changed) {
  if (changed.empty()) return;
  MutexLock lock(mutex_);
  for (auto& [id, listener] : listeners_) listener(changed);
}

}  // namespace kestrane::storage
