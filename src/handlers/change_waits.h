// Waiting for changes: GET /changes?wait=DURATION answers at once when a change after its
// cursor matches, else when one is committed, when the wait passes (with no change and the
// cursor to resume from), or when the service shuts down. A waiting request holds no worker
// and no store connection: ChangeWaits keeps it by its cursor, hears of each commit that adds
// to the feed from the store (storage::TaskChanges), and one thread of its own reads the new
// changes, once for all the waiters that ask the same, and answers. Serve runs on request
// threads; the rest is internal.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/thread_annotations.h"
#include "handlers/changes_route.h"
#include "handlers/task_waits.h"
#include "restapi/http_message.h"
#include "storage/storage.h"
#include "storage/task_changes.h"

namespace kestrane::handlers {

class ChangeWaits {
 public:
  // Reads the changes from `store` and hears of its commits; `store` must outlive ChangeWaits.
  explicit ChangeWaits(storage::Storage& store);
  ~ChangeWaits();
  ChangeWaits(const ChangeWaits&) = delete;
  ChangeWaits& operator=(const ChangeWaits&) = delete;

  // True for the requests Serve answers: GET /changes with a `wait` query parameter, from a
  // client that takes JSON (others go to the route's own handler, which answers them at once
  // or refuses their media type).
  [[nodiscard]] static bool IsChangeWait(const restapi::Request& request);

  // Answers a request IsChangeWait accepts: at once (an error, or changes to give, or a wait of
  // 0s), or std::nullopt after calling `defer` once; the answer then comes later, on
  // ChangeWaits' thread.
  [[nodiscard]] std::optional<restapi::Response> Serve(const restapi::Request& request,
                                                       const std::function<LaterAnswer()>& defer) EXCLUDES(mutex_);

  // Requests waiting now.
  [[nodiscard]] std::size_t Waiting() const EXCLUDES(mutex_);

 private:
  using Clock = std::chrono::steady_clock;
  using WaiterId = std::uint64_t;
  struct Waiter {
    restapi::Request request;
    storage::ChangeQuery query;  // `after` moves on past what each read examined
    Clock::time_point deadline;
    std::function<bool(restapi::Response)> complete;
    std::multimap<std::int64_t, WaiterId>::iterator byCursor;
  };
  // The waiters to read for in one round: those with newer changes to look at, and those to
  // answer whatever the read gives (their wait passed, or the server shuts down).
  struct Round {
    std::vector<WaiterId> check, due;
  };

  void run() EXCLUDES(mutex_);
  // Waits for a change newer than a waiter's cursor, a cut-short wait or the next deadline;
  // false once stopping.
  [[nodiscard]] bool sleepUntilWork() REQUIRES(mutex_);
  [[nodiscard]] bool hasWork() const REQUIRES(mutex_);
  [[nodiscard]] Round takeRound() REQUIRES(mutex_);
  // Reads for the round's waiters, once per distinct query, and answers those that are due or
  // got changes; the others wait on from the cursor the read reached.
  void serveRound(const Round& round) EXCLUDES(mutex_);
  void heard(const storage::ChangedTasks& changed) EXCLUDES(mutex_);
  void cancelled(WaiterId id, bool shuttingDown) EXCLUDES(mutex_);
  std::optional<Waiter> takeOut(WaiterId id) REQUIRES(mutex_);

  // Constant after construction.
  storage::Storage& store_;
  storage::TaskChanges& changes_;

  mutable Mutex mutex_;
  std::condition_variable wake_;
  std::unordered_map<WaiterId, Waiter> waiters_ GUARDED_BY(mutex_);
  std::multimap<std::int64_t, WaiterId> byCursor_ GUARDED_BY(mutex_);
  std::set<std::pair<Clock::time_point, WaiterId>> deadlines_ GUARDED_BY(mutex_);
  std::vector<WaiterId> dueNow_ GUARDED_BY(mutex_);  // answer at once: the server shuts down
  std::int64_t newest_ GUARDED_BY(mutex_) = 0;       // the newest cursor a commit told of
  WaiterId nextId_ GUARDED_BY(mutex_) = 1;
  bool stopping_ GUARDED_BY(mutex_) = false;

  storage::TaskChanges::ListenerId listener_ = 0;
  std::thread thread_;
};

}  // namespace kestrane::handlers
