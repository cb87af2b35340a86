// WaiterRegistry, the part that the waits for a task's end (task_waits.h) and for changes
// (change_waits.h) share: the requests they hold, each with its deadline and deferred answer,
// the store's commit news, and the one thread that sleeps until there is news, a passed
// deadline or a cut-short wait, then serves a round. A held request takes no worker and no store
// connection. A wait derives from it, keeps its own index of the holds under mutex_, and says
// when it has news (hasNews) and how it serves a round (serveRound).
// Hold runs on request threads; the rest on the registry's thread or the store's writers.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/thread_annotations.h"
#include "restapi/deferred_answer.h"
#include "storage/storage.h"
#include "storage/task_changes.h"

namespace kestrane::handlers {

template <typename Waiter>
class WaiterRegistry {
 public:
  WaiterRegistry(const WaiterRegistry&) = delete;
  WaiterRegistry& operator=(const WaiterRegistry&) = delete;

 protected:
  using Clock = std::chrono::steady_clock;
  using WaiterId = std::uint64_t;
  struct Held {
    Waiter waiter;
    Clock::time_point deadline;
    std::shared_ptr<restapi::DeferredAnswer> answer;
  };

  // `store` must outlive the registry.
  explicit WaiterRegistry(storage::Storage& store) : store_(store), changes_(store.Changes()) {}
  virtual ~WaiterRegistry() = default;

  // Starts hearing the store's commits (`newTasksToo`: those that only add tasks as well) and the
  // thread. The last step of the derived constructor, since both call its overrides.
  void start(bool newTasksToo) {
    listener_ = changes_.Listen([this](const storage::ChangedTasks& changed) { heard(changed); }, newTasksToo);
    thread_ = std::thread([this] { run(); });
  }

  // Stops both; the first step of the derived destructor, before its members go.
  void stop() EXCLUDES(mutex_) {
    changes_.Unlisten(listener_);
    {
      MutexLock lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

  // Holds the request for up to `wait`: defers its answer, files `waiter`, lets the derived
  // index it (filed) and wakes the thread.
  WaiterId hold(Waiter waiter, std::chrono::nanoseconds wait, restapi::Deferral& deferral) EXCLUDES(mutex_) {
    auto answer = std::make_shared<restapi::DeferredAnswer>(deferral.Defer());
    WaiterId id = 0;
    {
      MutexLock lock(mutex_);
      id = nextId_++;
      const Clock::time_point deadline = Clock::now() + wait;
      auto entry = held_.emplace(id, Held{std::move(waiter), deadline, answer}).first;
      deadlines_.emplace(deadline, id);
      filed(id, entry->second.waiter);
    }
    wake_.notify_one();
    answer->OnCancel([this, id](restapi::CancelReason reason) { cancelled(id, reason); });
    return id;
  }

  // Removes the waiter from the registry and the derived index; nothing when it is not there
  // (answered already, or its connection is gone).
  std::optional<Held> takeOut(WaiterId id) REQUIRES(mutex_) {
    auto found = held_.find(id);
    if (found == held_.end()) return std::nullopt;
    deadlines_.erase({found->second.deadline, id});
    forget(id, found->second.waiter);
    Held held = std::move(found->second);
    held_.erase(found);
    return held;
  }

  // The waiter still held under `id`, or nullptr.
  Waiter* find(WaiterId id) REQUIRES(mutex_) {
    auto found = held_.find(id);
    return found == held_.end() ? nullptr : &found->second.waiter;
  }

  // Requests held now.
  std::size_t held() const EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    return held_.size();
  }

  // Whether the derived has news to serve a round for.
  virtual bool hasNews() const REQUIRES(mutex_) = 0;
  // Serves a round on the registry's thread; `due` are to be answered whatever the news (their
  // wait passed, or the server shuts down). The store is read outside the lock, so that its
  // writers, who tell of commits, never wait for a round.
  virtual void serveRound(const std::vector<WaiterId>& due) EXCLUDES(mutex_) = 0;
  // A commit's news, on the writing thread: short, no store call; wakes the thread when it
  // returns true.
  virtual bool heardNews(const storage::ChangedTasks& changed) EXCLUDES(mutex_) = 0;
  // Adds a new waiter to the derived index.
  virtual void filed(WaiterId id, Waiter& waiter) REQUIRES(mutex_) = 0;
  // Removes a waiter from the derived index as it leaves the registry.
  virtual void forget(WaiterId id, const Waiter& waiter) REQUIRES(mutex_) = 0;

  // Constant after construction.
  storage::Storage& store_;

  mutable Mutex mutex_;

 private:
  void heard(const storage::ChangedTasks& changed) {
    if (heardNews(changed)) wake_.notify_one();
  }

  void cancelled(WaiterId id, restapi::CancelReason reason) EXCLUDES(mutex_) {
    const bool shuttingDown = reason == restapi::CancelReason::kShuttingDown;
    std::optional<Held> gone;
    {
      MutexLock lock(mutex_);
      if (shuttingDown) {
        dueNow_.push_back(id);
      } else {
        gone = takeOut(id);
      }
    }
    if (shuttingDown) wake_.notify_one();
    // `gone` goes here, outside the lock: its answer is no longer awaited.
  }

  void run() EXCLUDES(mutex_) {
    for (;;) {
      std::vector<WaiterId> due;
      {
        MutexLock lock(mutex_);
        if (!sleepUntilWork()) return;
        due = std::exchange(dueNow_, {});
        const Clock::time_point now = Clock::now();
        for (auto it = deadlines_.begin(); it != deadlines_.end() && it->first <= now; ++it) due.push_back(it->second);
      }
      serveRound(due);
    }
  }

  // Waits for news, a cut-short wait or the next deadline; false once stopping.
  [[nodiscard]] bool sleepUntilWork() REQUIRES(mutex_) {
    std::unique_lock native(mutex_.native(), std::adopt_lock);
    while (!stopping_ && dueNow_.empty() && !hasNews()) {
      if (deadlines_.empty()) {
        wake_.wait(native);
      } else if (deadlines_.begin()->first <= Clock::now()) {
        break;
      } else {
        // A copy: the wait reads its deadline again after waking, when the entry may be gone.
        const Clock::time_point next = deadlines_.begin()->first;
        wake_.wait_until(native, next);
      }
    }
    native.release();  // the caller's MutexLock still owns it
    return !stopping_;
  }

  storage::TaskChanges& changes_;
  std::condition_variable wake_;
  std::unordered_map<WaiterId, Held> held_ GUARDED_BY(mutex_);
  std::set<std::pair<Clock::time_point, WaiterId>> deadlines_ GUARDED_BY(mutex_);
  std::vector<WaiterId> dueNow_ GUARDED_BY(mutex_);  // answer at once: the server shuts down
  WaiterId nextId_ GUARDED_BY(mutex_) = 1;
  bool stopping_ GUARDED_BY(mutex_) = false;
  storage::TaskChanges::ListenerId listener_ = 0;
  std::thread thread_;
};

}  // namespace kestrane::handlers
