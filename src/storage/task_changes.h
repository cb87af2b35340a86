// Which tasks changed: the writing connection reports every row of `tasks` that a statement
// updates or deletes (a status change, a removal, whatever store function made it) and every
// row added to the feed of changes, and once the change is committed the store hands the ids
// and the feed's newest cursor to its listeners. Waiting requests listen, so that no writer
// has to remember to wake them. The collector is used under the store's writing mutex only;
// Listen, Unlisten and Publish may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "common/thread_annotations.h"
#include "storage/sqlite.h"

namespace kestrane::storage {

// The tasks one committed write changed; `all` when too many to list (a large removal).
struct ChangedTasks {
  bool all = false;
  std::vector<std::int64_t> ids;
  // The cursor of the newest row the write added to the feed of changes; 0 for none.
  std::int64_t lastChange = 0;

  bool empty() const { return !all && ids.empty() && lastChange == 0; }
  bool contains(std::int64_t id) const;
};

// Collects the ids from SQLite's update hook on one connection. Not thread-safe: the store's
// writing mutex guards it, as it guards the connection.
class TaskChangeCollector {
 public:
  // Beyond this many ids in one commit the change is reported as `all`.
  static constexpr std::size_t kMaxIds = 4096;

  // Installs the hook on `db`; the collector must outlive the connection's use.
  void Watch(Connection& db);
  // What was collected since the last call, once the connection has no open transaction
  // (nothing while one is open: its changes are not committed yet).
  [[nodiscard]] ChangedTasks Take(const Connection& db);

 private:
  static void onRowChange(void* self, int operation, const char* database, const char* table, sqlite3_int64 rowid);
  ChangedTasks pending_;
};

class TaskChanges {
 public:
  using Listener = std::function<void(const ChangedTasks&)>;
  using ListenerId = std::uint64_t;

  // The listener runs on the writing thread right after the commit, outside the store's lock:
  // keep it short (no store call, no blocking). It hears of commits that changed tasks; with
  // `newTasksToo` also of those that only added tasks (their changes in the feed).
  [[nodiscard]] ListenerId Listen(Listener listener, bool newTasksToo = false) EXCLUDES(mutex_);
  // After it returns the listener is not running and will not run again.
  void Unlisten(ListenerId id) EXCLUDES(mutex_);
  void Publish(const ChangedTasks& changed) EXCLUDES(mutex_);

 private:
  // Held while listeners run, so that Unlisten waits for a running one.
  Mutex mutex_;
  struct Entry {
    Listener listener;
    bool newTasksToo;
  };
  std::map<ListenerId, Entry> listeners_ GUARDED_BY(mutex_);
  // Listeners with `newTasksToo`: without one, a commit that only added tasks takes no lock.
  std::atomic<int> newTasksListeners_{0};
  ListenerId next_ GUARDED_BY(mutex_) = 1;
};

}  // namespace kestrane::storage
